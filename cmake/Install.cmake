# Operator packaging: `cmake --install` puts the binary and its systemd unit
# in place; `cpack` wraps the same files into a Debian package.
include(GNUInstallDirs)

install(TARGETS hello-backend RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The unit names the binary by its installed path, which is known only at
# install time (`cmake --install --prefix` and cpack both choose it then), so
# the unit is written then rather than copied.
set(HELLO_UNIT_SOURCE ${CMAKE_SOURCE_DIR}/packaging/hello-backend.service)
set(HELLO_UNIT_DIR lib/systemd/system)
install(CODE "
  set(unitDir \"\${CMAKE_INSTALL_PREFIX}/${HELLO_UNIT_DIR}\")
  file(READ \"${HELLO_UNIT_SOURCE}\" unit)
  string(REGEX REPLACE \"ExecStart=[^\\n]*\" \"ExecStart=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/hello-backend\" unit \"\${unit}\")
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${unitDir}\")
  file(WRITE \"\$ENV{DESTDIR}\${unitDir}/hello-backend.service\" \"\${unit}\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${unitDir}/hello-backend.service\")
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hello-backend)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Hello Backend developers <hello-backend@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Hello Backend: a tiny HTTP/1.1 greeting service on port 3000")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The release binary is static and needs no other package; a build on the
# shared libraries lets dpkg-shlibdeps read its needs off the binary.
find_program(HELLO_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT HELLO_STATIC_BINARY AND HELLO_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
elseif(NOT HELLO_STATIC_BINARY)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libutf8proc2, libc6, libstdc++6, libgcc-s1")
endif()
# Maintainer scripts: enable and start the service on install, stop it on
# removal, as Debian packages of daemons do.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
  ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
  ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
