# What `cmake --install` (and `make install PREFIX=...`) puts in place: the
# pxhost tool, the module libraries (every module folder's), the example
# scenarios with their README, the documentation and, once `make designer`
# has built it, the designer page, so that the README's examples run from
# the prefix as from the build tree.
#
# The module author's kit alone (pxhost, the module libraries, the px_sdk2
# package and the module template) is the component `kit` and the modules'
# own components; the target install-kit (`make install-kit`) builds only
# what those need, no test, fixture or benchmark, and installs just them.
include(GNUInstallDirs)

if(WIN32)
  set(_px_module_dir "modules")
else()
  set(_px_module_dir "${CMAKE_INSTALL_LIBDIR}/pyxwerk")
endif()
set(PX_MODULE_INSTALL_DIR "${_px_module_dir}" CACHE STRING "Where the module library is installed, under the prefix")
set(PX_DOC_INSTALL_DIR "${CMAKE_INSTALL_DATADIR}/doc/pyxwerk")
set(PX_SHARE_INSTALL_DIR "${CMAKE_INSTALL_DATADIR}/pyxwerk")

if(TARGET pxhost)
  install(TARGETS pxhost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT kit)
  # The installed pxhost finds the installed module by name: its module
  # folder, relative to its own, whatever prefix the install is given.
  if(IS_ABSOLUTE "${PX_MODULE_INSTALL_DIR}")
    set(_px_module_from_bin "${PX_MODULE_INSTALL_DIR}")
  else()
    file(RELATIVE_PATH _px_module_from_bin "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${PX_MODULE_INSTALL_DIR}")
  endif()
  target_compile_definitions(pxhost_render PRIVATE PXHOST_MODULE_DIR_FROM_BIN="${_px_module_from_bin}")
endif()
# Every module of the tree: each library that a module folder's own
# CMakeLists.txt made with px_add_module (not the tests' fixtures, which
# their tests/ folders make), all in the one module folder. A module library
# is a LIBRARY artifact on every platform, the DLL included. Each is a
# component of its own as well (cmake --install --component NAME).
get_property(_px_modules GLOBAL PROPERTY PX_MODULES)
set(_px_kit_modules "")
foreach(_px_module IN LISTS _px_modules)
  get_target_property(_px_module_source ${_px_module} SOURCE_DIR)
  if(_px_module_source IN_LIST PX_MODULE_FOLDERS)
    install(TARGETS ${_px_module} LIBRARY DESTINATION ${PX_MODULE_INSTALL_DIR} COMPONENT ${_px_module})
    list(APPEND _px_kit_modules ${_px_module})
  endif()
endforeach()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${PX_SHARE_INSTALL_DIR}/examples
        FILES_MATCHING PATTERN "*.json" PATTERN "README.md" PATTERN "module-template" EXCLUDE)
# The README's links into docs/ hold in the installed tree too.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${PX_DOC_INSTALL_DIR})
if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/docs)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${PX_DOC_INSTALL_DIR}/docs FILES_MATCHING PATTERN "*.md")
endif()

# The designer page needs emscripten, which a plain build does not: it is
# installed when `make designer` has built it, and the install says so when
# it has not.
set(_px_designer_page "${PROJECT_SOURCE_DIR}/out/designer/8stage-designer.html")
install(FILES ${_px_designer_page} DESTINATION ${PX_SHARE_INSTALL_DIR}/designer OPTIONAL)
install(CODE "if(NOT EXISTS \"${_px_designer_page}\")
  message(STATUS \"Not installed: the designer page (${_px_designer_page}); make designer builds it, then install again\")
endif()")

# The module author's kit: px_sdk2 as a CMake package, and the template to
# start a module from. Whatever the package's file installs belongs to the
# kit, unless it names another component.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME kit)
include(${CMAKE_CURRENT_LIST_DIR}/px_package.cmake)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/module-template/ DESTINATION ${PX_SHARE_INSTALL_DIR}/module-template)
unset(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME)

# px_kit builds the kit's programs and libraries and nothing else;
# install-kit builds px_kit and installs the kit's components (to
# CMAKE_INSTALL_PREFIX; DESTDIR is honoured). `make install-kit PREFIX=DIR`
# runs the same script with another prefix:
#   cmake --build BUILD --target px_kit && cmake -DPREFIX=DIR -P BUILD/px_install_kit.cmake
set(_px_kit_targets ${_px_kit_modules})
if(TARGET pxhost)
  list(PREPEND _px_kit_targets pxhost)
endif()
add_custom_target(px_kit)
if(_px_kit_targets)
  add_dependencies(px_kit ${_px_kit_targets})
endif()
set(PX_KIT_COMPONENTS kit ${_px_kit_modules})
configure_file(${CMAKE_CURRENT_LIST_DIR}/px_install_kit.cmake.in ${PROJECT_BINARY_DIR}/px_install_kit.cmake @ONLY)
add_custom_target(install-kit COMMAND ${CMAKE_COMMAND} -P ${PROJECT_BINARY_DIR}/px_install_kit.cmake
                  COMMENT "Installing the module author's kit" VERBATIM)
add_dependencies(install-kit px_kit)
