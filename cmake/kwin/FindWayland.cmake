# KWin's package configuration asks for Wayland's Server component by a
# find module of extra-cmake-modules: this one makes the same target from
# pkg-config.
find_package(PkgConfig QUIET)
pkg_check_modules(PC_wayland_server QUIET IMPORTED_TARGET wayland-server)
if(PC_wayland_server_FOUND AND NOT TARGET Wayland::Server)
  add_library(Wayland::Server INTERFACE IMPORTED)
  target_link_libraries(Wayland::Server INTERFACE PkgConfig::PC_wayland_server)
endif()
set(Wayland_Server_FOUND ${PC_wayland_server_FOUND})
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Wayland REQUIRED_VARS PC_wayland_server_FOUND HANDLE_COMPONENTS)
