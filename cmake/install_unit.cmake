# Run by `cmake --install` (see BoardService.cmake): installs a systemd
# unit (ECAT_UNIT_TEMPLATE) with the paths of its program (ECAT_UNIT_PROGRAM)
# and of the documentation under the prefix that this installation uses.

function(_ecat_full_path out dir)
    if(IS_ABSOLUTE "${dir}")
        set(${out} "${dir}" PARENT_SCOPE)
    else()
        set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
    endif()
endfunction()

_ecat_full_path(_bindir "${ECAT_BINDIR}")
_ecat_full_path(_docdir "${ECAT_DOCDIR}")
_ecat_full_path(_unitdir "${ECAT_UNIT_DIR}")

file(READ "${ECAT_UNIT_TEMPLATE}" _unit)
foreach(_pair "/usr/bin/${ECAT_UNIT_PROGRAM}|${_bindir}/${ECAT_UNIT_PROGRAM}"
              "/usr/share/doc/ecat-companion|${_docdir}")
    string(REPLACE "|" ";" _pair "${_pair}")
    list(GET _pair 0 _as_written)
    list(GET _pair 1 _installed)
    string(FIND "${_unit}" "${_as_written}" _at)
    if(_at EQUAL -1)
        message(FATAL_ERROR "${ECAT_UNIT_TEMPLATE} no longer names ${_as_written}")
    endif()
    string(REPLACE "${_as_written}" "${_installed}" _unit "${_unit}")
endforeach()

# One work file per prefix, written whole under another name and renamed:
# installs may run at the same time.
string(MD5 _prefix_key "${CMAKE_INSTALL_PREFIX}|${_bindir}|${_docdir}")
get_filename_component(_unit_name "${ECAT_UNIT_TEMPLATE}" NAME)
set(_work "${ECAT_UNIT_WORK_DIR}/${_prefix_key}/${_unit_name}")
string(RANDOM LENGTH 12 _partial)
file(WRITE "${_work}.${_partial}" "${_unit}")
file(RENAME "${_work}.${_partial}" "${_work}")
file(INSTALL DESTINATION "${_unitdir}" TYPE FILE
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${_work}")
