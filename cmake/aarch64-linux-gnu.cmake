# Cross build for 64-bit Arm Linux (the board) with Debian's cross compiler:
#   apt-get install g++-aarch64-linux-gnu      (and qemu-user to run tests)
#
# Without a sysroot, libraries come from Debian's multiarch directories
# (/usr/lib/aarch64-linux-gnu, packages installed as :arm64) and the cross
# C library in /usr/aarch64-linux-gnu. With -DCMAKE_SYSROOT=DIR (a copy of
# the board's root file system, say) the libraries, headers and pkg-config
# files of DIR are the only ones looked at. A Yocto SDK brings its own
# toolchain file: use that one instead of this.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ECAT_CROSS_TRIPLET aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${ECAT_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ECAT_CROSS_TRIPLET}-g++)

# Tools of the build machine, everything else of the target.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
if(CMAKE_SYSROOT)
    set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
    set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
    set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
    set(_pc_root "${CMAKE_SYSROOT}")
else()
    set(_pc_root "")
endif()

# pkg-config of the build machine, told to read the target's .pc files only
# and (in a sysroot) to put the sysroot before the paths they give. What the
# environment already says is kept.
if(NOT DEFINED ENV{PKG_CONFIG_LIBDIR})
    set(ENV{PKG_CONFIG_LIBDIR} "${_pc_root}/usr/lib/${ECAT_CROSS_TRIPLET}/pkgconfig:${_pc_root}/usr/lib/pkgconfig:${_pc_root}/usr/share/pkgconfig")
endif()
if(CMAKE_SYSROOT AND NOT DEFINED ENV{PKG_CONFIG_SYSROOT_DIR})
    set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")
endif()

# Test programs run under user-mode emulation; no binfmt support is assumed.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    find_program(ECAT_QEMU_AARCH64 qemu-aarch64)
    # The target's loader and C library: a full sysroot's, else Debian's.
    set(_target_root "/usr/${ECAT_CROSS_TRIPLET}")
    if(CMAKE_SYSROOT AND EXISTS "${CMAKE_SYSROOT}/lib/ld-linux-aarch64.so.1")
        set(_target_root "${CMAKE_SYSROOT}")
    endif()
    if(ECAT_QEMU_AARCH64)
        set(CMAKE_CROSSCOMPILING_EMULATOR "${ECAT_QEMU_AARCH64};-L;${_target_root}")
    endif()
endif()
