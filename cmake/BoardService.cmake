# The board's service: the systemd units, the udev rule for the RPMsg
# devices, the system user (sysusers.d), the example of the unit's per-core
# settings under /etc, and the Debian package's maintainer scripts.
#
# Only a build against the platform's library installs them: a unit whose
# program is linked to the stand-in could never serve a firmware. A stand-in
# build still has them as the component board-service, installed only when
# named (cmake --install --component board-service), for the tests.

set(ECAT_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit is installed: relative to the install prefix, or absolute")
set(ECAT_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Where the udev rule is installed: relative to the install prefix, or absolute")
set(ECAT_SYSUSERS_DIR "lib/sysusers.d" CACHE STRING
    "Where the sysusers.d file of the service's user is installed: relative to the install prefix, or absolute")
# The unit reads /etc/ecat-companion/<core>.conf whatever the prefix.
set(ECAT_CONFIG_DIR "/etc/ecat-companion" CACHE PATH
    "Where the example of the unit's settings is installed (the directory the unit reads)")

if(RPMSG_CHAR_BACKEND STREQUAL "system")
    set(_board_component COMPONENT board-service)
else()
    set(_board_component COMPONENT board-service EXCLUDE_FROM_ALL)
endif()

# The unit names the program by its path, /usr/bin/ecat-companion as written.
# The install prefix is known only when installing (`cmake --install
# --prefix`, cpack), so the path is put right then.
install(CODE "
set(ECAT_UNIT_TEMPLATE \"${PROJECT_SOURCE_DIR}/systemd/ecat-companion@.service\")
set(ECAT_UNIT_PROGRAM ecat-companion)
set(ECAT_UNIT_WORK_DIR \"${CMAKE_CURRENT_BINARY_DIR}/systemd-unit\")
set(ECAT_UNIT_DIR \"${ECAT_SYSTEMD_UNIT_DIR}\")
set(ECAT_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
set(ECAT_DOCDIR \"${CMAKE_INSTALL_DOCDIR}\")
" ${_board_component})
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/install_unit.cmake ${_board_component})
# The companions' metrics for Prometheus, the same way.
if(TARGET ecat-exporter)
    install(CODE "
set(ECAT_UNIT_TEMPLATE \"${PROJECT_SOURCE_DIR}/systemd/ecat-exporter.service\")
set(ECAT_UNIT_PROGRAM ecat-exporter)
" ${_board_component})
    install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/install_unit.cmake ${_board_component})
endif()

install(FILES udev/60-ecat-companion.rules DESTINATION ${ECAT_UDEV_RULES_DIR} ${_board_component})
install(FILES systemd/ecat-companion.sysusers DESTINATION ${ECAT_SYSUSERS_DIR}
    RENAME ecat-companion.conf ${_board_component})
install(FILES systemd/ecat-companion.conf DESTINATION ${ECAT_CONFIG_DIR}
    RENAME example.conf ${_board_component})

if(RPMSG_CHAR_BACKEND STREQUAL "system")
    # Every file under /etc is a conffile: the administrator's edits survive
    # upgrades.
    set(_deb_conffiles ${CMAKE_CURRENT_BINARY_DIR}/deb-control/conffiles)
    file(WRITE ${_deb_conffiles} "${ECAT_CONFIG_DIR}/example.conf\n")
    # The package makes the user, has udev and systemd read the new rule and
    # units, and keeps the example settings as a conffile.
    set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
        ${PROJECT_SOURCE_DIR}/packaging/deb/postinst
        ${PROJECT_SOURCE_DIR}/packaging/deb/prerm
        ${PROJECT_SOURCE_DIR}/packaging/deb/postrm
        ${_deb_conffiles})
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
    # systemd-sysusers makes the user (postinst); the units need systemd.
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", systemd")
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "udev")
endif()
