# Installation and packaging: `cmake --install BUILD --prefix P` lays out
# the programs, the library with its headers, a CMake package, a pkg-config
# file, the manuals, the shell completion and the systemd unit; `cpack -G DEB`
# from the build folder wraps the same tree into a Debian package.
#
# Everything installed is relocatable: the CMake package and kestle.pc find
# their prefix from where they lie, so one build tree serves any --prefix.

include(CMakePackageConfigHelpers)

set(KESTLE_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/kestle"
    CACHE STRING "Where the CMake package goes, relative to the prefix")
set(KESTLE_PKGCONFIG_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
    CACHE STRING "Where kestle.pc goes, relative to the prefix")
set(KESTLE_SYSTEMD_UNIT_DIR "lib/systemd/system"
    CACHE STRING "Where the systemd unit goes, relative to the prefix")
set(KESTLE_BASH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
    CACHE STRING "Where the bash completion goes, relative to the prefix")

# --- programs ---------------------------------------------------------------
# tovik is installed by frontend/CMakeLists.txt next to its target.
# The directory goes to bin/ too: users start private ones for themselves,
# and an ordinary user's PATH has no sbin/.
install(TARGETS kestle-serve kestle-directory kestle-trace RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# --- the library, its headers and the two ways to find them ----------------
install(TARGETS kestle EXPORT kestleTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/kestle
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")

install(EXPORT kestleTargets
        NAMESPACE kestle::
        FILE kestleTargets.cmake
        DESTINATION ${KESTLE_CMAKE_DIR})
configure_package_config_file(
    ${PROJECT_SOURCE_DIR}/cmake/kestleConfig.cmake.in
    ${PROJECT_BINARY_DIR}/kestleConfig.cmake
    INSTALL_DESTINATION ${KESTLE_CMAKE_DIR})
# Before 1.0 a minor release may change the headers, so only the same
# major.minor is taken as compatible.
write_basic_package_version_file(
    ${PROJECT_BINARY_DIR}/kestleConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kestleConfig.cmake
              ${PROJECT_BINARY_DIR}/kestleConfigVersion.cmake
        DESTINATION ${KESTLE_CMAKE_DIR})

# kestle.pc names its prefix relative to its own folder (${pcfiledir}),
# which both pkgconf and pkg-config understand.
if(IS_ABSOLUTE "${KESTLE_PKGCONFIG_DIR}")
    message(FATAL_ERROR "KESTLE_PKGCONFIG_DIR must be relative to the prefix")
endif()
file(RELATIVE_PATH KESTLE_PC_PREFIX_FROM_PCFILEDIR
     "/prefix/${KESTLE_PKGCONFIG_DIR}" "/prefix")
string(REGEX REPLACE "/$" "" KESTLE_PC_PREFIX_FROM_PCFILEDIR
       "${KESTLE_PC_PREFIX_FROM_PCFILEDIR}")
foreach(dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
        set(KESTLE_PC_${dir} "${CMAKE_INSTALL_${dir}}")
    else()
        set(KESTLE_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/kestle.pc.in ${PROJECT_BINARY_DIR}/kestle.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kestle.pc DESTINATION ${KESTLE_PKGCONFIG_DIR})

# --- manuals and shell completion -------------------------------------------
install(FILES ${PROJECT_SOURCE_DIR}/man/tovik.1 ${PROJECT_SOURCE_DIR}/man/kestle-serve.1
              ${PROJECT_SOURCE_DIR}/man/kestle-trace.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/man/kestle-directory.8
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
# bash-completion loads a command's completion from a file of that name.
install(FILES ${PROJECT_SOURCE_DIR}/completion/tovik.bash
        DESTINATION ${KESTLE_BASH_COMPLETION_DIR}
        RENAME tovik)
# The same file completes kestle-trace's service names.
install(FILES ${PROJECT_SOURCE_DIR}/completion/tovik.bash
        DESTINATION ${KESTLE_BASH_COMPLETION_DIR}
        RENAME kestle-trace)

# --- the licence -------------------------------------------------------------
# Debian's machine-readable copyright file, with LICENSE as its text: each
# line indented by one space, an empty one as " .".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE kestle_license)
string(REGEX REPLACE "\n$" "" kestle_license "${kestle_license}")
string(REPLACE "\n" "\n " kestle_license " ${kestle_license}")
string(REPLACE "\n \n" "\n .\n" kestle_license "${kestle_license}")
string(REPLACE "\n \n" "\n .\n" kestle_license "${kestle_license}")
file(WRITE ${PROJECT_BINARY_DIR}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: tovik

Files: *
Copyright: 2026 the tovik project
License: Expat
${kestle_license}
")
install(FILES ${PROJECT_BINARY_DIR}/copyright ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# --- the systemd unit -------------------------------------------------------
# The unit in packaging/ is the one for /usr. It is written at install time
# so that its ExecStart names the daemon of the prefix actually installed to
# (`--prefix` is only known then).
install(CODE "
    set(KESTLE_UNIT_SOURCE \"${PROJECT_SOURCE_DIR}/packaging/kestle-directory.service\")
    set(KESTLE_UNIT_DIR \"${KESTLE_SYSTEMD_UNIT_DIR}\")
    set(KESTLE_UNIT_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/install_unit.cmake\")
")

# --- the Debian package -----------------------------------------------------
set(KESTLE_PACKAGE_MAINTAINER "tovik maintainers <maintainers@tovik.invalid>"
    CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "tovik")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "the tovik project")
set(CPACK_PACKAGE_CONTACT "${KESTLE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "command-line tool for the kestle object-IPC platform")
# Lines as they appear under the summary; an empty line starts a paragraph.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "tovik lists the services registered with a kestle service directory,"
    "checks whether a service is registered, and sends one call with typed"
    "arguments to a service, printing the reply."
    ""
    "The package also holds the kestle runtime: the service directory daemon"
    "kestle-directory with its systemd unit, kestle-serve to host scriptable"
    "services, and the static library libkestle with its headers, CMake"
    "package and pkg-config file, for writing services in C++.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
# The unit script above needs the real prefix at install time, not
# CPack's staging folder: stage through DESTDIR instead.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX "${CPACK_PACKAGING_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KESTLE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The programs link libstdc++ and libgcc statically; dpkg-shlibdeps works
# out what is left (libc).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion, g++ (>= 10) | clang (>= 10), pkgconf | pkg-config, cmake")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
