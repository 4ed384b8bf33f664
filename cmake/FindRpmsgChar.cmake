# Finds the platform's rpmsg-char library for the `system` backend.
#
# Looks for ti_rpmsg_char.pc with pkg-config first, then for the library
# (libti_rpmsg_char) and its header (ti_rpmsg_char.h) in the usual places.
# In a cross build CMAKE_SYSROOT and PKG_CONFIG_SYSROOT_DIR point both
# searches into the target's file system.
#
# Gives:
#   RpmsgChar::RpmsgChar     imported target to link
#   RpmsgChar_FOUND
#   RPMSG_CHAR_INCLUDE_DIR   directory of ti_rpmsg_char.h (…-NOTFOUND when the
#                            library came without it: the header is optional)
# Cache variables a user may set: RPMSG_CHAR_LIBRARY (the library file; then
# pkg-config is not asked), RPMSG_CHAR_INCLUDE_DIR.

if(TARGET RpmsgChar::RpmsgChar)
    set(RpmsgChar_FOUND TRUE)
    return()
endif()

set(_rpmsg_char_hints "")
if(NOT RPMSG_CHAR_LIBRARY)
    find_package(PkgConfig QUIET)
    if(PKG_CONFIG_FOUND)
        pkg_check_modules(PC_RPMSG_CHAR QUIET IMPORTED_TARGET ti_rpmsg_char)
    endif()
endif()

if(PC_RPMSG_CHAR_FOUND)
    add_library(RpmsgChar::RpmsgChar ALIAS PkgConfig::PC_RPMSG_CHAR)
    set(_rpmsg_char_how "pkg-config ti_rpmsg_char ${PC_RPMSG_CHAR_VERSION}")
    set(_rpmsg_char_hints ${PC_RPMSG_CHAR_INCLUDE_DIRS} ${PC_RPMSG_CHAR_INCLUDEDIR})
else()
    find_library(RPMSG_CHAR_LIBRARY NAMES ti_rpmsg_char
        DOC "The platform's rpmsg-char library (libti_rpmsg_char.so)")
    if(RPMSG_CHAR_LIBRARY)
        add_library(RpmsgChar::RpmsgChar UNKNOWN IMPORTED)
        set_target_properties(RpmsgChar::RpmsgChar PROPERTIES IMPORTED_LOCATION "${RPMSG_CHAR_LIBRARY}")
        set(_rpmsg_char_how "${RPMSG_CHAR_LIBRARY}")
    endif()
endif()

find_path(RPMSG_CHAR_INCLUDE_DIR ti_rpmsg_char.h HINTS ${_rpmsg_char_hints}
    DOC "Directory of the platform's ti_rpmsg_char.h (optional: checked against our declarations)")

if(TARGET RpmsgChar::RpmsgChar)
    set(RpmsgChar_FOUND TRUE)
    if(NOT RpmsgChar_FIND_QUIETLY)
        message(STATUS "rpmsg-char library: ${_rpmsg_char_how}")
    endif()
else()
    set(RpmsgChar_FOUND FALSE)
    if(RpmsgChar_FIND_REQUIRED)
        message(FATAL_ERROR
            "The system backend needs the platform's rpmsg-char library (libti_rpmsg_char), "
            "and neither pkg-config (ti_rpmsg_char.pc) nor the library directories have it.\n"
            "Install the library's development files for the target (the board's SDK or "
            "root file system has them), then either make its ti_rpmsg_char.pc visible "
            "(PKG_CONFIG_PATH; in a cross build CMAKE_SYSROOT, or PKG_CONFIG_LIBDIR and "
            "PKG_CONFIG_SYSROOT_DIR) or name the library file with "
            "-DRPMSG_CHAR_LIBRARY=/path/to/libti_rpmsg_char.so (and its header's directory "
            "with -DRPMSG_CHAR_INCLUDE_DIR=...).\n"
            "To build without the board, use the stand-in: -DRPMSG_CHAR_BACKEND=sim "
            "(the default preset).")
    endif()
endif()
