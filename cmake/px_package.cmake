# The module author's kit, installed as the CMake package px_sdk2: the
# framework's headers and sources (built by each project with its own
# compiler, so one install serves the native and the 32-bit Windows
# toolchain alike), px_add_module and px_add_module_test, the 32-bit
# Windows toolchain with its Wine runner, and the package's config and
# version files. pxhost itself is installed beside it (px_install.cmake).
include(CMakePackageConfigHelpers)

set(PX_SDK2_CMAKE_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/px_sdk2")
set(PX_SDK2_INCLUDE_INSTALL_DIR "${CMAKE_INSTALL_INCLUDEDIR}")
set(PX_SDK2_SOURCE_INSTALL_DIR "${CMAKE_INSTALL_DATADIR}/px_sdk2/src")

install(FILES ${PROJECT_SOURCE_DIR}/px_sdk2/px_boundary.h ${PROJECT_SOURCE_DIR}/px_sdk2/PXModule_base.h
              ${PROJECT_SOURCE_DIR}/px_sdk2/PXPin.h ${PROJECT_SOURCE_DIR}/px_sdk2/px_assert.h
              ${PROJECT_SOURCE_DIR}/px_sdk2/PXPinTable.h ${PROJECT_SOURCE_DIR}/px_sdk2/PXHeldOutput.h
        DESTINATION ${PX_SDK2_INCLUDE_INSTALL_DIR}/px_sdk2)
# The boundary of an author's own model (px_add_module_model).
install(FILES ${PROJECT_SOURCE_DIR}/px_sdk2/px_reference_model.h DESTINATION ${PX_SDK2_INCLUDE_INSTALL_DIR}/px_sdk2)
install(FILES ${PROJECT_SOURCE_DIR}/px_sdk2/PXModule_base.cpp ${PROJECT_SOURCE_DIR}/px_sdk2/PXPin.cpp
              ${PROJECT_SOURCE_DIR}/px_sdk2/px_assert.cpp
        DESTINATION ${PX_SDK2_SOURCE_INSTALL_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/px_sdk2Config.cmake.in
  ${PROJECT_BINARY_DIR}/px_sdk2Config.cmake
  INSTALL_DESTINATION ${PX_SDK2_CMAKE_INSTALL_DIR}
  PATH_VARS PX_SDK2_INCLUDE_INSTALL_DIR PX_SDK2_SOURCE_INSTALL_DIR CMAKE_INSTALL_BINDIR)
# A module built against 1.x speaks the framework of every later 1.x.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/px_sdk2ConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${PROJECT_BINARY_DIR}/px_sdk2Config.cmake ${PROJECT_BINARY_DIR}/px_sdk2ConfigVersion.cmake
              ${CMAKE_CURRENT_LIST_DIR}/px_module.cmake ${CMAKE_CURRENT_LIST_DIR}/px_lv2.cmake
              ${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-i686.cmake
        DESTINATION ${PX_SDK2_CMAKE_INSTALL_DIR})
# Beside px_module.cmake, which reads it: the checks px_add_module_test
# registers a test for (a test of ours holds it to pxhost validate --list).
install(FILES ${CMAKE_CURRENT_LIST_DIR}/px_validate_checks.txt DESTINATION ${PX_SDK2_CMAKE_INSTALL_DIR})
install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${CMAKE_CURRENT_LIST_DIR}/px_lv2_test.sh DESTINATION ${PX_SDK2_CMAKE_INSTALL_DIR})

# The LV2 bridge, for px_add_module(... LV2): its sources and headers, with
# the host core's parts it shares; the package's config builds them
# (px_lv2_targets) where there are LV2 headers and the build is native.
if(TARGET px_lv2_bridge)
  list(TRANSFORM PX_LV2_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/px_lv2/ OUTPUT_VARIABLE _px_lv2_headers)
  install(FILES ${_px_lv2_headers} DESTINATION ${PX_SDK2_INCLUDE_INSTALL_DIR}/px_lv2)
  install(FILES ${PROJECT_SOURCE_DIR}/pxhost/core/pin_descriptions.h ${PROJECT_SOURCE_DIR}/pxhost/core/pin_text.h
                ${PROJECT_SOURCE_DIR}/pxhost/core/units.h
          DESTINATION ${PX_SDK2_INCLUDE_INSTALL_DIR}/pxhost/core)
  foreach(_px_lv2_source IN LISTS PX_LV2_SOURCES)
    cmake_path(GET _px_lv2_source PARENT_PATH _px_lv2_folder)
    install(FILES ${PROJECT_SOURCE_DIR}/px_lv2/${_px_lv2_source}
            DESTINATION ${PX_SDK2_SOURCE_INSTALL_DIR}/px_lv2/${_px_lv2_folder})
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/pxhost/core/pin_descriptions.cpp ${PROJECT_SOURCE_DIR}/pxhost/core/pin_text.cpp
          DESTINATION ${PX_SDK2_SOURCE_INSTALL_DIR}/px_lv2/shared)
endif()
