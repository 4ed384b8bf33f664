# Thin wrapper over CMake's presets. `make` builds, `make check` builds and
# runs every test, `make demo` runs the dashboard against the firmware
# simulator. `make fuzz` runs the fuzz targets (FUZZ_SECONDS each), `make
# bench` the benchmarks, ending with a table of each figure against its floor.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build check demo asan tsan fuzz bench clean

all: build

build:
	@test -f build/CMakeCache.txt || cmake --preset default
	cmake --build --preset default -j $(JOBS)

check: build
	ctest --preset default -j $(JOBS)

demo: build
	@tools/demo.sh

asan:
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

tsan:
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

FUZZ_SECONDS ?= 600
fuzz:
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	fuzz/run.sh $(FUZZ_SECONDS)

bench:
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	build-bench/bin/ecat_bench $(BENCH_ARGS)

clean:
	rm -rf build build-asan build-tsan build-bench build-board build-fuzz
