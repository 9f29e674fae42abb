# Run by `cmake --install` (see packaging.cmake): writes the systemd unit of
# kestle-directory with ExecStart naming the daemon under the prefix being
# installed to. Input: KESTLE_UNIT_SOURCE, KESTLE_UNIT_DIR, KESTLE_UNIT_BINDIR.

if(IS_ABSOLUTE "${KESTLE_UNIT_BINDIR}")
    set(kestle_daemon "${KESTLE_UNIT_BINDIR}/kestle-directory")
else()
    set(kestle_daemon "${CMAKE_INSTALL_PREFIX}/${KESTLE_UNIT_BINDIR}/kestle-directory")
endif()
if(IS_ABSOLUTE "${KESTLE_UNIT_DIR}")
    set(kestle_unit "${KESTLE_UNIT_DIR}/kestle-directory.service")
else()
    set(kestle_unit "${CMAKE_INSTALL_PREFIX}/${KESTLE_UNIT_DIR}/kestle-directory.service")
endif()

file(READ "${KESTLE_UNIT_SOURCE}" kestle_unit_text)
string(REPLACE "ExecStart=/usr/bin/kestle-directory" "ExecStart=${kestle_daemon}"
       kestle_unit_text "${kestle_unit_text}")
string(FIND "${kestle_unit_text}" "\nExecStart=${kestle_daemon}\n" kestle_at)
if(kestle_at EQUAL -1)
    message(FATAL_ERROR "${KESTLE_UNIT_SOURCE}: no ExecStart=/usr/bin/kestle-directory line")
endif()

message(STATUS "Installing: $ENV{DESTDIR}${kestle_unit}")
file(WRITE "$ENV{DESTDIR}${kestle_unit}" "${kestle_unit_text}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${kestle_unit}")
