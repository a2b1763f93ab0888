# px_add_module and px_add_module_test: how every module library is built
# and tested, ours in this tree and an outside author's through
# find_package(px_sdk2). The file is the same in both places; it only needs
# a target px_sdk2::px_sdk2 and, for the tests, PX_SDK2_PXHOST.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/px_lv2.cmake)

# The compile flags a module's code and the framework need on every
# platform: IEEE single precision exactly as written (no fast-math, no
# contraction into fused multiply-adds) and, on 32-bit x86, SSE2 arithmetic
# instead of the x87 unit's extended precision.
function(px_module_compile_flags target scope)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} ${scope} -fno-fast-math -ffp-contract=off)
    if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_SYSTEM_PROCESSOR MATCHES "i.86|x86|X86|AMD64|x86_64" AND NOT EMSCRIPTEN)
      target_compile_options(${target} ${scope} -msse2 -mfpmath=sse)
    endif()
  endif()
endfunction()

# px_add_module(NAME SOURCES file... [OUTPUT_NAME name] [OUTPUT_DIRECTORY dir]
#               [LV2 [LV2_PINS "Pin=kind"...] [LV2_BLOCK_SIZE n]])
# A loadable module library, OUTPUT_NAME.pxp (NAME.pxp by default), in
# OUTPUT_DIRECTORY (the current binary folder by default; in our tree, for a
# top-level module folder, the build's top, beside pxhost). Natively it is a
# shared object; with the 32-bit Windows toolchain a PE32 DLL whose runtimes
# are linked in. Nothing leaves the library but what the sources mark
# PX_EXPORT: the two entry points. WebAssembly loads no library: there no
# target is made (a page links a module's code in instead). Every module
# target is listed in the global property PX_MODULES. LV2 makes the
# module's LV2 bundles too (cmake/px_lv2.cmake, docs/lv2.md).
function(px_add_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "LV2" "OUTPUT_NAME;OUTPUT_DIRECTORY;LV2_BLOCK_SIZE" "SOURCES;LV2_PINS")
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "px_add_module(${name}): no SOURCES given")
  endif()
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "px_add_module(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_OUTPUT_NAME)
    set(arg_OUTPUT_NAME ${name})
  endif()
  if(NOT arg_OUTPUT_DIRECTORY)
    # In our tree a module folder's library goes beside pxhost, which finds
    # it there by its bare name.
    cmake_path(GET CMAKE_CURRENT_SOURCE_DIR PARENT_PATH _px_parent)
    if(PX_IN_TREE AND _px_parent STREQUAL CMAKE_SOURCE_DIR)
      set(arg_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
    else()
      set(arg_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    endif()
  endif()

  if(EMSCRIPTEN)
    return()
  endif()

  add_library(${name} MODULE ${arg_SOURCES})
  set_property(GLOBAL APPEND PROPERTY PX_MODULES ${name})
  target_link_libraries(${name} PRIVATE px_sdk2::px_sdk2)
  # Our own tree's warnings; an outside author gets the usual set.
  if(TARGET px_warnings)
    target_link_libraries(${name} PRIVATE px_warnings)
  elseif(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${name} PRIVATE -Wall -Wextra)
  endif()
  px_module_compile_flags(${name} PRIVATE)
  set_target_properties(${name} PROPERTIES
    OUTPUT_NAME ${arg_OUTPUT_NAME} PREFIX "" SUFFIX ".pxp"
    LIBRARY_OUTPUT_DIRECTORY ${arg_OUTPUT_DIRECTORY}
    CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON)
  target_compile_features(${name} PRIVATE cxx_std_20)

  if(WIN32 AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    # libgcc, libstdc++ and winpthread inside the DLL: the host's machine
    # has none of them. The module imports Windows system DLLs only.
    target_link_options(${name} PRIVATE -static -static-libgcc -static-libstdc++)
  elseif(NOT APPLE AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    # No symbol of a static library it links leaks out, and a symbol left
    # undefined is a link error rather than a failure at load.
    target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL -Wl,--no-undefined)
  endif()

  if(arg_LV2)
    px_add_lv2_bundles(${name} OUTPUT_NAME ${arg_OUTPUT_NAME} SOURCES ${arg_SOURCES} PINS ${arg_LV2_PINS}
                       BLOCK_SIZE ${arg_LV2_BLOCK_SIZE})
  endif()
endfunction()

# px_add_module_test(NAME [SCENARIOS file...] [VALIDATE_ARGS arg...] [LV2_SETTINGS symbol=value...])
# CTest tests on the module target NAME: NAME.validate runs
# `pxhost validate` on it, and NAME.render.<scenario> renders each scenario
# file (failing on any render error or unsound output). Under a cross
# toolchain with an emulator (Wine for the Windows toolchain) pxhost.exe is
# run through it. Inside the Pyxwerk tree the tests are those of the suite:
# a build without tests or without pxhost (the fuzz and WebAssembly builds)
# registers none. A module with LV2 bundles gets their tests too
# (px_add_lv2_tests, with LV2_SETTINGS).
function(px_add_module_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SCENARIOS;VALIDATE_ARGS;LV2_SETTINGS")
  if(PX_IN_TREE AND (NOT PX_BUILD_TESTS OR NOT TARGET pxhost OR EMSCRIPTEN))
    return()
  endif()
  if(NOT TARGET ${name})
    message(FATAL_ERROR "px_add_module_test(${name}): no such target; build it with px_add_module first")
  endif()
  set(pxhost "${PX_SDK2_PXHOST}")
  if(TARGET pxhost)
    set(pxhost $<TARGET_FILE:pxhost>)
  endif()
  if(NOT pxhost)
    message(WARNING "px_add_module_test(${name}): no pxhost${CMAKE_EXECUTABLE_SUFFIX} found "
                    "(set PX_SDK2_PXHOST); the module's tests are not registered")
    return()
  endif()
  set(run ${pxhost})
  set(drive "")
  if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
    set(run ${CMAKE_CROSSCOMPILING_EMULATOR} ${pxhost})
    # Under Wine, drive Z: is the Unix root, and pxhost.exe would take a
    # leading "/" for an option, as Windows programs do.
    if(WIN32 AND CMAKE_HOST_UNIX)
      set(drive "Z:")
    endif()
  endif()

  add_test(NAME ${name}.validate COMMAND ${run} validate ${drive}$<TARGET_FILE:${name}> ${arg_VALIDATE_ARGS})
  set_tests_properties(${name}.validate PROPERTIES TIMEOUT 900)
  foreach(scenario IN LISTS arg_SCENARIOS)
    get_filename_component(scenario "${scenario}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(stem "${scenario}" NAME_WE)
    add_test(NAME ${name}.render.${stem} COMMAND ${run} render ${drive}$<TARGET_FILE:${name}> ${drive}${scenario})
    set_tests_properties(${name}.render.${stem} PROPERTIES TIMEOUT 300)
  endforeach()
  if(NOT CMAKE_CROSSCOMPILING)
    px_add_lv2_tests(${name} ${pxhost} SETTINGS ${arg_LV2_SETTINGS})
  endif()
endfunction()
