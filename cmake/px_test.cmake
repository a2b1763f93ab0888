# px_add_test: a GoogleTest program of the suite. Included before any folder
# is added, so that a module's own tests (<module>/tests/) can use it as
# tests/ does.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/px_gtest.cmake)
include(GoogleTest)

# No SCOPED_TRACE: on Windows, GoogleTest keeps its trace stack in a
# thread-local that starts a watcher thread, and a Wine process that exits
# while that thread is still starting can die of a SIGSEGV inside Wine after
# every test passed. Stream the context into the assertions instead.
function(px_add_test name)
  foreach(source IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE path)
    file(STRINGS ${path} traced REGEX "SCOPED_TRACE")
    if(traced)
      message(FATAL_ERROR "${path}: SCOPED_TRACE starts a thread under Windows; "
                          "stream the context into the assertions instead")
    endif()
  endforeach()
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main px_warnings)
  # The cases' names stand in the test names; their values, dumped as bytes
  # with addresses in them, would make the names differ from build to build.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES ${PX_GTEST_DISCOVERY})
endfunction()
