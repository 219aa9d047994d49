# What `cmake --install` (and `make install`, `make package`) puts where. The programs keep the
# build tree's layout in <prefix>/lib/vexlane: the two programs, their libraries in lib/ (the
# programs' run path is $ORIGIN/lib, the app's $ORIGIN) and the app's assets in data/; the
# programs are linked into <prefix>/bin. The desktop entry, the icons in the hicolor theme and
# the manual pages go to <prefix>/share.
include(GNUInstallDirs)
set(vex_app_dir lib/vexlane)

install(TARGETS desktop_runner corecli RUNTIME DESTINATION ${vex_app_dir})
install(TARGETS app_ui tarnwick-core vex_toolkit LIBRARY DESTINATION ${vex_app_dir}/lib)
install(DIRECTORY ${CMAKE_BINARY_DIR}/data/assets DESTINATION ${vex_app_dir}/data)
foreach(program desktop_runner corecli)
  install(CODE "
    set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    file(REMOVE \"\${link}\")
    file(CREATE_LINK ../${vex_app_dir}/${program} \"\${link}\" SYMBOLIC)
    message(STATUS \"Installing: \${link} -> ../${vex_app_dir}/${program}\")")
endforeach()

install(DIRECTORY ${CMAKE_BINARY_DIR}/data/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
# The entry names the installed program by its full path under the prefix given at install time.
install(CODE "
  set(VEX_DESKTOP_EXEC \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/desktop_runner\")
  configure_file(\"${PROJECT_SOURCE_DIR}/data/app.vexlane.com.desktop.in\"
                 \"${CMAKE_BINARY_DIR}/install/app.vexlane.com.desktop\" @ONLY)")
install(FILES ${CMAKE_BINARY_DIR}/install/app.vexlane.com.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/data/man/desktop_runner.1 ${PROJECT_SOURCE_DIR}/data/man/corecli.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# `make package`: a Debian package of the install above, with the runtime libraries the
# programs link found by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexlane)
set(CPACK_PACKAGE_VERSION ${VEX_APP_VERSION})
set(CPACK_PACKAGE_CONTACT "Vexlane developers <dev@vexlane.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop VPN and proxy client")
set(CPACK_PACKAGE_INSTALL_DIRECTORY vexlane)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The libraries the core loads only when it uses them, which dpkg-shlibdeps cannot see: libcurl
# (downloads, tarnwick-core/hcommon/curl_library.h) and GIO (the desktop's proxy settings,
# engine/protocol/mixed/gio_library.h).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4, libglib2.0-0")
# dpkg-shlibdeps finds the private libraries beside the programs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CMAKE_BINARY_DIR}/lib)
# The system proxy switch needs GNOME's proxy schemas; the tray needs a status-notifier host,
# which the desktop brings.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gsettings-desktop-schemas")
include(CPack)
