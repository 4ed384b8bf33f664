# Thin wrapper over CMake's presets. `make` builds everything, `make check`
# builds and runs every test, `make demo` builds only the program and the
# simulator and runs the dashboard against it, `make install` installs them
# (PREFIX, DESTDIR), `make aarch64` cross-builds for the board's processor
# and runs every test under qemu-aarch64. `make fuzz` runs the fuzz targets
# (FUZZ_SECONDS each), `make bench` the benchmarks, ending with a table of
# each figure against its floor.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX ?= /usr/local

.PHONY: all build configure programs check demo install asan tsan aarch64 fuzz bench crash-check clean

all: build

# A build directory counts as configured once CMake has written its build
# system there; after a failed configure the next make simply tries again.
configure:
	@test -f build/Makefile || test -f build/build.ninja || cmake --preset default

build: configure
	cmake --build --preset default -j $(JOBS)

programs: configure
	cmake --build --preset default -j $(JOBS) --target ecat-companion ecat-ctl ecat-fwsim

check: build
	ctest --preset default -j $(JOBS)

demo: programs
	@tools/demo.sh

# Everything that the install takes: the programs, the man pages, the changelog.
install: configure
	cmake --build --preset default -j $(JOBS) --target ecat-companion ecat-ctl ecat-fwsim ecat-exporter ecat_docs
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"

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

aarch64:
	cmake --preset aarch64
	cmake --build --preset aarch64 -j $(JOBS)
	ctest --preset aarch64 -j $(JOBS)

clean:
	rm -rf build build-asan build-tsan build-bench build-board build-fuzz build-aarch64 build-board-aarch64

# The crash-point checker, wide: longer workloads (with their stops,
# hang-ups and kills) under several seeds, more
# operations crossed per crash point, more states drawn beyond them, and
# failures injected into every write of a workload that wraps the journal
# twice. make check runs a bounded version of each.
CRASH_SEEDS ?= 1 2 3
crash-check: configure
	cmake --build --preset default -j $(JOBS) --target crash_check
	@for seed in $(CRASH_SEEDS); do \
		build/bin/crash_check --seed $$seed --writes 600 --recent 4 --samples 32 || exit 1; \
		build/bin/crash_check --seed $$seed --writes 600 --in-place --expect-violations --quiet || exit 1; \
		build/bin/crash_check --seed $$seed --writes 600 --old-clear --expect-violations --quiet || exit 1; \
	done
	build/bin/crash_check --inject --inject-writes 140 --recent 3 --samples 8
	build/bin/crash_check --inject --in-place --inject-writes 140 --recent 3 --samples 8
