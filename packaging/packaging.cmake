# Installing and packaging: the program, the setup pages' files, the
# systemd unit, the INDI driver with its drivers list entry, and the user's guide; `cpack -G DEB` makes a Debian package
# of the same.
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
# The built-in catalogue's source and licence.
install(FILES ${CMAKE_SOURCE_DIR}/data/catalogue-copyright.txt DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The manual page, written from the program's --help at build time.
set(TORVIK_MANPAGE ${CMAKE_BINARY_DIR}/packaging/torvik.1)
add_custom_command(OUTPUT ${TORVIK_MANPAGE}
  COMMAND ${CMAKE_COMMAND} -DTORVIK=$<TARGET_FILE:torvik> -DOUTPUT=${TORVIK_MANPAGE}
          -DVERSION=${PROJECT_VERSION} -P ${CMAKE_CURRENT_LIST_DIR}/manpage.cmake
  DEPENDS torvik ${CMAKE_CURRENT_LIST_DIR}/manpage.cmake
  COMMENT "Writing the manual page from torvik --help")
add_custom_target(torvik_manpage ALL DEPENDS ${TORVIK_MANPAGE})
install(FILES ${TORVIK_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/completions/torvik.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME torvik)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/completions/_torvik
  DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)

set(CPACK_PACKAGE_NAME torvik)
set(CPACK_PACKAGE_VENDOR "The Torvik developers")
set(CPACK_PACKAGE_CONTACT "The Torvik developers <torvik@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Driver for a telescope mount with a networked hand controller, served over ASCOM Alpaca and INDI")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
# The shared libraries the program links are found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# indiserver, which runs the INDI driver, is Debian's indi-bin.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS indi-bin)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
