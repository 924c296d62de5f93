# The Debian package, made by CPack: `cmake --build <dir> --target package`.
# tools/package.sh configures a build for it (install prefix /usr, Debian's
# build flags) and runs it.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorn-helper)
set(CPACK_PACKAGE_VENDOR "Vorn Helper developers")
set(CPACK_PACKAGE_CONTACT "Vorn Helper developers <helper@vorn.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tray helper that hands your clicks to the Vorn web app")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Vorn Helper sits in the system tray of an X11 or Wayland desktop
(GNOME, KDE Plasma). While a Vorn page records, it watches the pointer
across the whole desktop and streams its moves and button presses to that
page over a WebSocket server on 127.0.0.1 (ports 47821 to 47823). Only the
Vorn web app and pages served from localhost may connect. In a Wayland
session it learns the pointer's position from the desktop itself (a GNOME
Shell extension, a KWin script) or its screen sharing. Clicks come from
GNOME Shell or, on Plasma 6, from a KWin plugin built for this release's
KWin; elsewhere they are read at the mice and touchpads, which its udev
rule opens to the user at the seat.")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Known here, not only when CPack runs, so the tests can name the file.
execute_process(COMMAND dpkg --print-architecture
                OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://vorn.example/")
# Depends comes from dpkg-shlibdeps alone: Qt's X11 platform plugin ships in
# libqt6gui6 itself. Other packages the helper needs would go to
# CPACK_DEBIAN_PACKAGE_DEPENDS, which CPack adds to the computed list.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# The maintainer scripts apply the udev rule when the package is configured
# and again when it is removed (a purge always removes first), as packages
# that ship udev rules do.
foreach(script postinst postrm)
  set(SCRIPT ${script})
  if(script STREQUAL postinst)
    set(ACTION configure)
  else()
    set(ACTION remove)
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/data/debian/udev-rules.in
                 ${PROJECT_BINARY_DIR}/debian/${script} @ONLY)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/${script})
endforeach()
# Scripts 0755, as lintian expects.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
