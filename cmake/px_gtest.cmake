# GoogleTest for the test suite: the system's package in a native build, or
# built here from Debian's googletest sources when cross-compiling (a native
# library cannot link into a Windows program) or when no package is found.
# Either way the tests link GTest::gtest and GTest::gtest_main.
if(NOT CMAKE_CROSSCOMPILING)
  find_package(GTest QUIET)
endif()

if(NOT GTest_FOUND AND NOT TARGET GTest::gtest)
  set(PX_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources to build the tests with")
  if(NOT EXISTS ${PX_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest not found: install libgtest-dev or googletest "
                        "(sh scripts/install-deps.sh native), or set PX_GOOGLETEST_SOURCE_DIR")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(${PX_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # Recent GoogleTest sources define these names themselves.
  foreach(lib gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
endif()

# Under an emulator, listing a program's tests at build time would start Wine
# for every link; list them when CTest runs instead.
if(CMAKE_CROSSCOMPILING)
  set(PX_GTEST_DISCOVERY DISCOVERY_MODE PRE_TEST)
else()
  set(PX_GTEST_DISCOVERY)
endif()
