# KWin's package configuration asks for epoxy by a find module of KWin's own
# source tree, not installed: this one makes the same target from pkg-config.
find_package(PkgConfig QUIET)
pkg_check_modules(PC_epoxy QUIET IMPORTED_TARGET epoxy)
if(PC_epoxy_FOUND AND NOT TARGET epoxy::epoxy)
  add_library(epoxy::epoxy INTERFACE IMPORTED)
  target_link_libraries(epoxy::epoxy INTERFACE PkgConfig::PC_epoxy)
endif()
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(epoxy REQUIRED_VARS PC_epoxy_FOUND)
