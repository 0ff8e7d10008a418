# Installing and packaging: the program, the setup pages' files, the
# systemd unit and the user's guide; `cpack -G DEB` makes a Debian package
# of the same.
include(GNUInstallDirs)

install(TARGETS torvik RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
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

set(CPACK_PACKAGE_NAME torvik)
set(CPACK_PACKAGE_VENDOR "The Torvik developers")
set(CPACK_PACKAGE_CONTACT "The Torvik developers <torvik@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Driver for a telescope mount with a networked hand controller, served over ASCOM Alpaca")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
# The shared libraries the program links are found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
