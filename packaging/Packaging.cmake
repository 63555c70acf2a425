# The Debian package (cpack -G DEB in the build tree): tessarind and libtessarin.so in
# /usr/lib/tessarin, the tools in /usr/bin, the resource file and the schemas in
# /usr/share/tessarin, the configuration in /etc/tessarin, the systemd unit and the logrotate
# snippet; the service runs as the user tessarin with its root folder under /var/lib/tessarin.
set(pkg ${CMAKE_SOURCE_DIR}/packaging)
install(TARGETS tessarind RUNTIME DESTINATION lib/tessarin)
install(TARGETS tessarin LIBRARY DESTINATION lib/tessarin)
install(TARGETS tessarin_cli tessarin_dbtool RUNTIME DESTINATION bin)
install(FILES ${CMAKE_BINARY_DIR}/Tessarin.Vqr DESTINATION share/tessarin)
install(FILES ${CMAKE_SOURCE_DIR}/sql/acldata.firebird.sql ${CMAKE_SOURCE_DIR}/sql/acldata.mysql.sql
              ${CMAKE_SOURCE_DIR}/sql/acldata.mssql.sql ${CMAKE_SOURCE_DIR}/sql/acldata.oracle.sql
        DESTINATION share/tessarin/sql)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/tessarin)
# Absolute destinations: the package's own files outside /usr.
install(FILES ${pkg}/LocalDorrin.ini ${pkg}/Tessarin.ini DESTINATION /etc/tessarin)
install(FILES ${pkg}/tessarind.logrotate DESTINATION /etc/logrotate.d RENAME tessarind)
install(FILES ${pkg}/tessarind.service DESTINATION /lib/systemd/system)
# The root folder: links to the resource file and the settings; the configuration in its parent.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/package-links)
foreach(link IN ITEMS "Tessarin.Vqr:/usr/share/tessarin/Tessarin.Vqr" "Tessarin.ini:/etc/tessarin/Tessarin.ini"
                      "LocalDorrin.ini:/etc/tessarin/LocalDorrin.ini")
  string(REPLACE ":" ";" parts "${link}")
  list(GET parts 0 name)
  list(GET parts 1 target)
  file(CREATE_LINK ${target} ${CMAKE_BINARY_DIR}/package-links/${name} SYMBOLIC)
endforeach()
install(FILES ${CMAKE_BINARY_DIR}/package-links/Tessarin.Vqr ${CMAKE_BINARY_DIR}/package-links/Tessarin.ini
        DESTINATION /var/lib/tessarin/root)
install(FILES ${CMAKE_BINARY_DIR}/package-links/LocalDorrin.ini DESTINATION /var/lib/tessarin)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessarin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "Tessarin maintainers <tessarin@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tessarin access-control web service (tessarind, libtessarin.so, tools)")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# procps: pkill in the logrotate snippet. firebird3.0-server-core: the embedded engine
# (libEngine12.so), which libfbclient2 loads as a plug-in, so the shared-library scan cannot see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, logrotate, procps, firebird3.0-server-core")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${pkg}/postinst ${pkg}/prerm ${pkg}/postrm ${pkg}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
