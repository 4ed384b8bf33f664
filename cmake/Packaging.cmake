# Installation (GNU install directories) and the Debian package (cpack -G DEB).

install(TARGETS ecat-companion ecat-ctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET ecat-exporter)
    install(TARGETS ecat-exporter RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET ecat-fwsim)
    install(TARGETS ecat-fwsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    # The dissector of the captures that ecat-fwsim --trace-to-pcapng makes.
    install(FILES tools/wireshark/ecat_rpmsg.lua DESTINATION ${CMAKE_INSTALL_DOCDIR}/wireshark)
endif()
install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Installed binaries carry no run path: on the target, every library they
# need lies in the system's library directories.
set(CMAKE_INSTALL_RPATH "")

set(ECAT_DEB_PLATFORM_DEPENDS "libti-rpmsg-char0" CACHE STRING
    "Debian package(s) that provide the platform's rpmsg-char library (libti_rpmsg_char.so.0): the package's dependency on it, in Depends syntax (system backend only)")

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
set(CPACK_PACKAGE_CONTACT "The ecat-companion authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# The program needs the C library alone (2.34 brought the thread functions
# into it); the simulator, in stand-in builds, the C++ runtime as well.
set(_deb_depends "libc6 (>= 2.34)")
if(TARGET ecat-fwsim)
    string(APPEND _deb_depends ", libstdc++6 (>= 6), libgcc-s1")
endif()
if(RPMSG_CHAR_BACKEND STREQUAL "system" AND ECAT_DEB_PLATFORM_DEPENDS)
    string(APPEND _deb_depends ", ${ECAT_DEB_PLATFORM_DEPENDS}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${_deb_depends}")
# The board's service: unit, udev rule, maintainer scripts.
include(BoardService)
include(CPack)
