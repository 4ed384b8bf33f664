# The board's service: the systemd unit, the udev rule for the RPMsg devices,
# an example of the unit's per-core settings, and the Debian package's
# maintainer scripts that create the devices' group.

set(ECAT_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit is installed: relative to the install prefix, or absolute")
set(ECAT_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Where the udev rule is installed: relative to the install prefix, or absolute")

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
")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/install_unit.cmake)
# The companions' metrics for Prometheus, the same way.
if(TARGET ecat-exporter)
    install(CODE "
set(ECAT_UNIT_TEMPLATE \"${PROJECT_SOURCE_DIR}/systemd/ecat-exporter.service\")
set(ECAT_UNIT_PROGRAM ecat-exporter)
")
    install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/install_unit.cmake)
endif()

install(FILES udev/60-ecat-companion.rules DESTINATION ${ECAT_UDEV_RULES_DIR})
install(FILES systemd/ecat-companion.conf DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The package creates the group on install and has udev and systemd read
# the new rule and unit.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/deb/postinst
    ${PROJECT_SOURCE_DIR}/packaging/deb/prerm
    ${PROJECT_SOURCE_DIR}/packaging/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# addgroup (adduser) or groupadd (passwd) creates the group.
string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", adduser | passwd")
