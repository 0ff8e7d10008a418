# Installing and packaging: the programs, the setup pages' files, the
# systemd unit, the INDI driver with its drivers list entry, the manual
# pages and the user's guide. `cpack` makes the Debian package of the same
# (scripts/package builds and checks it): stripped programs, their debug
# symbols in a -dbgsym package beside it.
include(GNUInstallDirs)

install(TARGETS torvik RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# indiserver starts drivers by name from the PATH, and clients list the
# drivers described in share/indi.
install(TARGETS indi_torvik_telescope RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${TORVIK_INDI_DRIVERS_XML} DESTINATION ${CMAKE_INSTALL_DATADIR}/indi)
# The program finds the pages' files at ../share/torvik/www from bin/.
install(FILES ${TORVIK_WEB_ASSETS} DESTINATION ${CMAKE_INSTALL_DATADIR}/torvik/www)

# The unit names the program by its installed path, which only the
# install step knows (a package installs to /usr whatever the build said).
install(CODE "
  set(TORVIK_INSTALLED_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/torvik-alpaca.service.in\"
    \"${CMAKE_BINARY_DIR}/packaging/torvik-alpaca.service\" @ONLY)
")
install(FILES ${CMAKE_BINARY_DIR}/packaging/torvik-alpaca.service DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/docs/alpaca.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The licences, the built-in catalogue's among them, in Debian's format.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

find_program(TORVIK_GZIP gzip REQUIRED)
# gzip -9n: the best compression, and no name or time in the header, so the
# package is the same from build to build.
function(torvik_gzip source target)
  add_custom_command(OUTPUT ${target}
    COMMAND ${TORVIK_GZIP} -9n -c ${source} > ${target}
    DEPENDS ${source}
    VERBATIM)
endfunction()

# The changelog speaks for the version being packaged.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog top LIMIT_COUNT 1)
if(NOT top MATCHES "^torvik \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog starts with \"${top}\"; "
    "its first entry is for the version being built, ${PROJECT_VERSION}")
endif()
set(TORVIK_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
torvik_gzip(${CMAKE_CURRENT_LIST_DIR}/debian/changelog ${TORVIK_CHANGELOG_GZ})
install(FILES ${TORVIK_CHANGELOG_GZ} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# torvik's manual page is written from its --help at build time, which a
# cross build runs under its emulator.
set(TORVIK_MANPAGE ${CMAKE_BINARY_DIR}/packaging/torvik.1)
add_custom_command(OUTPUT ${TORVIK_MANPAGE}
  COMMAND ${CMAKE_COMMAND} -DTORVIK=$<TARGET_FILE:torvik> -DOUTPUT=${TORVIK_MANPAGE}
          "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
          -DVERSION=${PROJECT_VERSION} -P ${CMAKE_CURRENT_LIST_DIR}/manpage.cmake
  DEPENDS torvik ${CMAKE_CURRENT_LIST_DIR}/manpage.cmake
  COMMENT "Writing the manual page from torvik --help")
set(TORVIK_INDI_MANPAGE ${CMAKE_BINARY_DIR}/packaging/indi_torvik_telescope.1)
configure_file(${CMAKE_CURRENT_LIST_DIR}/indi_torvik_telescope.1.in ${TORVIK_INDI_MANPAGE} @ONLY)
torvik_gzip(${TORVIK_MANPAGE} ${TORVIK_MANPAGE}.gz)
torvik_gzip(${TORVIK_INDI_MANPAGE} ${TORVIK_INDI_MANPAGE}.gz)
add_custom_target(torvik_manpage ALL
  DEPENDS ${TORVIK_MANPAGE}.gz ${TORVIK_INDI_MANPAGE}.gz ${TORVIK_CHANGELOG_GZ})
install(FILES ${TORVIK_MANPAGE}.gz ${TORVIK_INDI_MANPAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/completions/torvik.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME torvik)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/completions/_torvik
  DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)

set(TORVIK_PACKAGE_MAINTAINER "Torvik maintainers <maintainers@users.noreply.c-seed-e04bef39.example>"
  CACHE STRING "The Debian package's Maintainer field")
set(CPACK_PACKAGE_NAME torvik)
set(CPACK_PACKAGE_VENDOR "The Torvik developers")
set(CPACK_PACKAGE_CONTACT "${TORVIK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "telescope mount driver served over ASCOM Alpaca and INDI")
set(CPACK_PACKAGE_DESCRIPTION
  "Torvik drives a telescope mount whose hand controller is on the network and
takes one HTTP request per command. Run on the computer beside the mount (a
Raspberry Pi or a small PC), it serves the mount to astronomy programs on the
LAN: as an ASCOM Alpaca telescope, with discovery and setup pages, for
N.I.N.A., PHD2 and other Alpaca clients, and as the INDI driver
indi_torvik_telescope for KStars/Ekos. The torvik command also slews, syncs,
guides and reads the mount from a shell, and runs a simulator of the
controller to try it all without a mount.

The torvik-alpaca systemd service is installed but not enabled.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(TORVIK_DEB_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TORVIK_DEB_ARCHITECTURE})
endif()
# The programs are stripped, their symbols kept in torvik-dbgsym, by the
# binutils of the target (the build machine's may not read a cross build's).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_OBJCOPY_EXECUTABLE ${CMAKE_OBJCOPY})
set(CPACK_READELF_EXECUTABLE ${CMAKE_READELF})
# The shared libraries the programs link are found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# indiserver, which runs the INDI driver, is Debian's indi-bin.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS indi-bin)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
