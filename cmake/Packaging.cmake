# The Debian package of the program: the executable, its desktop entry (which also associates
# the juv:// scheme) and its icon. Build it with `cpack --config <build>/CPackConfig.cmake`
# (or the `package` target) after building `juv`; scripts/release signs the result.

file(READ ${CMAKE_SOURCE_DIR}/config/host.json JUV_HOST_JSON)
file(READ ${CMAKE_SOURCE_DIR}/config/build-settings.json JUV_SETTINGS_JSON)
string(JSON JUV_APP_VERSION GET "${JUV_HOST_JSON}" version)
string(JSON JUV_PRODUCT_NAME GET "${JUV_HOST_JSON}" productName)
string(JSON JUV_PACKAGE_NAME GET "${JUV_HOST_JSON}" packageName)
string(JSON JUV_APP_ID GET "${JUV_SETTINGS_JSON}" appIdentifier)
string(JSON JUV_SUPPORT_EMAIL GET "${JUV_SETTINGS_JSON}" supportEmail)
# Re-run the configuration when the version or identity changes.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/config/host.json ${CMAKE_SOURCE_DIR}/config/build-settings.json)

# The desktop entry carries the application identifier as its name, the same one the program
# writes for the current user, so a packaged install does not show up twice.
configure_file(${CMAKE_SOURCE_DIR}/packaging/juv.desktop.in
  ${CMAKE_BINARY_DIR}/packaging/${JUV_APP_ID}.desktop @ONLY)

# Installing (and so packing) takes the program as built and does not build the whole tree,
# tests and benchmarks included, first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(JUV_PACKAGE_COMPONENT juv_desktop)
install(TARGETS juv RUNTIME DESTINATION bin COMPONENT ${JUV_PACKAGE_COMPONENT})
install(FILES ${CMAKE_BINARY_DIR}/packaging/${JUV_APP_ID}.desktop
  DESTINATION share/applications COMPONENT ${JUV_PACKAGE_COMPONENT})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/juv.png
  DESTINATION share/icons/hicolor/256x256/apps COMPONENT ${JUV_PACKAGE_COMPONENT})
install(FILES ${CMAKE_SOURCE_DIR}/ui/static/favicon.svg
  DESTINATION share/icons/hicolor/scalable/apps RENAME juv.svg COMPONENT ${JUV_PACKAGE_COMPONENT})

# Only the program's own component goes into the package, whatever else the tree installs.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};${JUV_PACKAGE_COMPONENT};/")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${JUV_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR ${JUV_PRODUCT_NAME})
set(CPACK_PACKAGE_CONTACT ${JUV_SUPPORT_EMAIL})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${JUV_PRODUCT_NAME}: desktop chat and voice client")
set(CPACK_PACKAGE_VERSION ${JUV_APP_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
# Debian sorts "~" before anything, so 0.1.1~alpha.1 < 0.1.1 as in semantic versions.
string(REPLACE "-" "~" CPACK_DEBIAN_PACKAGE_VERSION ${JUV_APP_VERSION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${JUV_PRODUCT_NAME} <${JUV_SUPPORT_EMAIL}>")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# pkexec shows the password prompt when an update package is installed.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec, xdg-utils")
include(CPack)
