# Installation (GNU install directories) and the Debian package (cpack -G DEB).
#
# A build against the platform's library (RPMSG_CHAR_BACKEND=system) makes
# the board's package: the programs, the service (BoardService.cmake) and
# their documentation. A stand-in build makes the PC's: the programs, the
# simulator, ecat-ctl, the dissector and the documentation, with no service,
# since a program linked to the stand-in can serve no firmware.

install(TARGETS ecat-companion ecat-ctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
set(_programs ecat-companion ecat-ctl)
if(TARGET ecat-exporter)
    install(TARGETS ecat-exporter RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    list(APPEND _programs ecat-exporter)
endif()
if(TARGET ecat-fwsim)
    install(TARGETS ecat-fwsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    list(APPEND _programs ecat-fwsim)
    # The dissector of the captures that ecat-fwsim --trace-to-pcapng makes.
    install(FILES tools/wireshark/ecat_rpmsg.lua DESTINATION ${CMAKE_INSTALL_DOCDIR}/wireshark)
endif()
# Installed binaries carry no run path: on the target, every library they
# need lies in the system's library directories.
set(CMAKE_INSTALL_RPATH "")

# Bash completion, where bash-completion looks for a command's on first use.
set(ECAT_BASH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" CACHE STRING
    "Where the bash completion scripts are installed: relative to the install prefix, or absolute")
foreach(_program ${_programs})
    install(FILES packaging/bash-completion/${_program} DESTINATION ${ECAT_BASH_COMPLETION_DIR})
endforeach()

# Man pages: scdoc sources in docs/man, turned into roff and compressed as
# Debian ships them (gzip -9n: no name, no time, the same bytes every build).
find_program(ECAT_SCDOC scdoc)
find_program(ECAT_GZIP gzip)
if(ECAT_SCDOC AND ECAT_GZIP)
    set(_default_man ON)
else()
    set(_default_man OFF)
endif()
option(ECAT_BUILD_MAN_PAGES "Build and install the man pages (needs scdoc and gzip)" ${_default_man})
if(ECAT_BUILD_MAN_PAGES AND NOT (ECAT_SCDOC AND ECAT_GZIP))
    message(FATAL_ERROR "ECAT_BUILD_MAN_PAGES needs scdoc and gzip (Debian: apt-get install scdoc gzip); "
        "configure with -DECAT_BUILD_MAN_PAGES=OFF to build without the man pages")
endif()
if(NOT ECAT_BUILD_MAN_PAGES)
    message(STATUS "Man pages: not built (scdoc not found)")
endif()
function(ecat_man_page name section)
    set(_source ${PROJECT_SOURCE_DIR}/docs/man/${name}.${section}.scd)
    set(_page ${CMAKE_BINARY_DIR}/man/${name}.${section}.gz)
    add_custom_command(OUTPUT ${_page}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
        COMMAND sh -c "\"$1\" <\"$2\" | \"$3\" -9n >\"$4.part\" && mv \"$4.part\" \"$4\""
            man ${ECAT_SCDOC} ${_source} ${ECAT_GZIP} ${_page}
        DEPENDS ${_source}
        COMMENT "Man page ${name}(${section})"
        VERBATIM)
    set_property(GLOBAL APPEND PROPERTY ECAT_MAN_PAGES ${_page})
    install(FILES ${_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} ${ARGN})
endfunction()
if(ECAT_BUILD_MAN_PAGES)
    foreach(_program ${_programs})
        ecat_man_page(${_program} 1)
    endforeach()
    # The service's settings: with the service alone.
    if(RPMSG_CHAR_BACKEND STREQUAL "system")
        ecat_man_page(ecat-companion.conf 5 COMPONENT board-service)
    else()
        ecat_man_page(ecat-companion.conf 5 COMPONENT board-service EXCLUDE_FROM_ALL)
    endif()
endif()

set(ECAT_DEB_PLATFORM_DEPENDS "ti-rpmsg-char" CACHE STRING
    "Debian package(s) that provide the platform's rpmsg-char library (libti_rpmsg_char.so.0): the package's dependency on it, in Depends syntax (system backend only)")
set(ECAT_DEB_MAINTAINER "ecat-companion maintainers <ecat-companion@example.org>" CACHE STRING
    "The Debian package's Maintainer field: who builds the package for the image, as Name <address>")

# The package's documentation: the README, the licence as Debian's
# machine-readable copyright file, and the changelog, compressed.
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(READ ${PROJECT_SOURCE_DIR}/LICENSE _license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _ ${_license})
set(_holder "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^[^\n]*\n\nCopyright[^\n]*\n\n" "" _terms "${_license}")
string(REGEX REPLACE "\n+$" "" _terms "${_terms}")
string(REPLACE "\n\n" "\n.\n" _terms "${_terms}")
string(REPLACE "\n" "\n " _terms "${_terms}")
file(WRITE ${CMAKE_BINARY_DIR}/doc/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}

Files: *
Copyright: ${_holder}
License: BSD-3-clause
 ${_terms}
")
install(FILES ${CMAKE_BINARY_DIR}/doc/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The changelog's newest entry is this version: a release cannot leave it
# behind.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/deb/changelog _newest LIMIT_COUNT 1)
if(NOT _newest MATCHES "^${PROJECT_NAME} \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/deb/changelog begins with '${_newest}', "
        "not an entry of ${PROJECT_NAME} ${PROJECT_VERSION} (the version in project())")
endif()
if(ECAT_GZIP)
    set(_changelog ${CMAKE_BINARY_DIR}/doc/changelog.gz)
    add_custom_command(OUTPUT ${_changelog}
        COMMAND sh -c "\"$1\" -9n <\"$2\" >\"$3.part\" && mv \"$3.part\" \"$3\""
            changelog ${ECAT_GZIP} ${PROJECT_SOURCE_DIR}/packaging/deb/changelog ${_changelog}
        DEPENDS ${PROJECT_SOURCE_DIR}/packaging/deb/changelog
        VERBATIM)
    install(FILES ${_changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
    set(_changelog "")
endif()
get_property(_man_pages GLOBAL PROPERTY ECAT_MAN_PAGES)
add_custom_target(ecat_docs ALL DEPENDS ${_man_pages} ${_changelog})

# Debian's name for the target's architecture.
set(_deb_arch "")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
    set(_deb_arch arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64|AMD64)$")
    set(_deb_arch amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^armv7")
    set(_deb_arch armhf)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^i.86$")
    set(_deb_arch i386)
endif()
if(_deb_arch)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${_deb_arch})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "The ecat-companion authors")
set(CPACK_PACKAGE_CONTACT "${ECAT_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ECAT_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# The extended description: what the package is for, then what this one
# holds (the board's service, or the PC's simulator).
set(_about
"The companion of an EtherCAT device firmware that runs on a remote core of
the processor and talks to Linux over RPMsg. It takes the device's identity
in a handshake, serves the firmware its MAC address and its non-volatile
memory (kept in a flash file, with a journal so that writes survive a power
cut), and exchanges the process data: shown live on a terminal dashboard, or
served headless with a control socket that ecat-ctl and other programs use.
ecat-exporter publishes the companions of a board as Prometheus metrics.")
if(RPMSG_CHAR_BACKEND STREQUAL "system")
    string(APPEND _about "

This package is for the board: the programs are linked to the platform's
rpmsg-char library, and the systemd unit ecat-companion@<core> runs the
companion of one core as a service.")
else()
    string(APPEND _about "

This package is for a PC without the board: the programs run against a
stand-in of the rpmsg-char library, and ecat-fwsim simulates the firmware
(with a Wireshark dissector for its captures of a trace).")
endif()
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${_about}")
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The program needs the C library alone (2.34 brought the thread functions
# into it); the simulator, in stand-in builds, the C++ runtime as well.
set(_deb_depends "libc6 (>= 2.34)")
if(TARGET ecat-fwsim)
    string(APPEND _deb_depends ", libstdc++6 (>= 12), libgcc-s1")
endif()
if(RPMSG_CHAR_BACKEND STREQUAL "system" AND ECAT_DEB_PLATFORM_DEPENDS)
    string(APPEND _deb_depends ", ${ECAT_DEB_PLATFORM_DEPENDS}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${_deb_depends}")
# The board's service: units, udev rule, user, maintainer scripts.
include(BoardService)
include(CPack)
