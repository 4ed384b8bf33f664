# The hardening that Debian's dpkg-buildflags gives for hardening=+all, on
# everything built here: what the programs are installed and packaged with.
# The sanitizer and fuzzing presets turn it off (ECAT_HARDENING=OFF): their
# builds are never installed, and their runtimes do the checking there.
#
#   -D_FORTIFY_SOURCE=2           checked string and memory calls (needs -O1
#                                 or more: not in Debug builds)
#   -fstack-protector-strong      canaries in functions with arrays or
#                                 addresses of locals
#   -fstack-clash-protection      stack growth probed page by page
#   -fcf-protection               indirect branch tracking and shadow stack
#                                 marks (x86 only)
#   -fPIE, -pie                   position-independent executables
#   -Wl,-z,relro -Wl,-z,now       relocations resolved at start, then
#                                 made read-only
#   -Wformat -Werror=format-security  no format from a variable without
#                                 arguments

option(ECAT_HARDENING "Build with the hardening flags of dpkg-buildflags (hardening=+all)" ON)
if(NOT ECAT_HARDENING)
    return()
endif()

include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong -fstack-clash-protection
    -Wformat -Werror=format-security)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64|AMD64|i.86)$")
    add_compile_options(-fcf-protection)
endif()
# A fortify level that the builder's own flags already set (Debian's 3,
# say) is theirs to keep.
if(NOT "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS} $ENV{CPPFLAGS}" MATCHES "_FORTIFY_SOURCE")
    add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endif()
add_link_options(-Wl,-z,relro -Wl,-z,now)
