# What `cmake --install` (and `make install PREFIX=...`) puts in place: the
# pxhost tool, the module library and the example scenarios, so that the
# README's examples run from the prefix as from the build tree.
include(GNUInstallDirs)

if(WIN32)
  set(_px_module_dir "modules")
else()
  set(_px_module_dir "${CMAKE_INSTALL_LIBDIR}/pyxwerk")
endif()
set(PX_MODULE_INSTALL_DIR "${_px_module_dir}" CACHE STRING "Where the module library is installed, under the prefix")

if(TARGET pxhost)
  install(TARGETS pxhost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# A module library is a LIBRARY artifact on every platform, the DLL included.
if(TARGET eightstage_env1)
  install(TARGETS eightstage_env1 LIBRARY DESTINATION ${PX_MODULE_INSTALL_DIR})
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DATADIR}/pyxwerk/examples
        FILES_MATCHING PATTERN "*.json")

# The module author's kit: px_sdk2 as a CMake package.
include(${CMAKE_CURRENT_LIST_DIR}/px_package.cmake)
