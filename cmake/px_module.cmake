# px_add_module and px_add_module_test: how every module library is built
# and tested, ours in this tree and an outside author's through
# find_package(px_sdk2). The file is the same in both places; it only needs
# a target px_sdk2::px_sdk2 and, for the tests, PX_SDK2_PXHOST.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/px_lv2.cmake)

# The validator's checks, one a line: beside this file in our tree and in
# the installed package alike, so that the tests are registered at
# configure time without running a pxhost that may not be built yet.
set(PX_SDK2_VALIDATE_CHECKS_FILE "${CMAKE_CURRENT_LIST_DIR}/px_validate_checks.txt")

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

# px_add_module(NAME SOURCES file... [OUTPUT_NAME name] [OUTPUT_DIRECTORY dir] [COPY_TO dir]
#               [LV2 [LV2_PINS "Pin=kind"...] [LV2_BLOCK_SIZE n]])
# A loadable module library, OUTPUT_NAME.pxp (NAME.pxp by default), in
# OUTPUT_DIRECTORY (the current binary folder by default; in our tree, for a
# top-level module folder, the build's top, beside pxhost). Natively it is a
# shared object; with the 32-bit Windows toolchain a PE32 DLL whose runtimes
# are linked in. Nothing leaves the library but what the sources mark
# PX_EXPORT: the two entry points. COPY_TO copies the library, once built,
# into that folder (a host's modules folder; made if missing), after each
# build that changes it. WebAssembly loads no library: there no target is
# made (a page links a module's code in instead). Every module target is
# listed in the global property PX_MODULES. LV2 makes the module's LV2
# bundles too (cmake/px_lv2.cmake, docs/lv2.md).
function(px_add_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "LV2" "OUTPUT_NAME;OUTPUT_DIRECTORY;COPY_TO;LV2_BLOCK_SIZE"
                        "SOURCES;LV2_PINS")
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

  if(arg_COPY_TO)
    cmake_path(ABSOLUTE_PATH arg_COPY_TO BASE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} NORMALIZE)
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E make_directory "${arg_COPY_TO}"
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${name}> "${arg_COPY_TO}/"
      COMMENT "Copying ${arg_OUTPUT_NAME}.pxp to ${arg_COPY_TO}" VERBATIM)
  endif()
  if(arg_LV2)
    px_add_lv2_bundles(${name} OUTPUT_NAME ${arg_OUTPUT_NAME} SOURCES ${arg_SOURCES} PINS ${arg_LV2_PINS}
                       BLOCK_SIZE ${arg_LV2_BLOCK_SIZE})
  endif()
endfunction()

# px_add_module_model(NAME SOURCES file... [OUTPUT_DIRECTORY dir])
# An author's own plain model of a module, for `pxhost validate --model`:
# a library (NAME.so natively, NAME.dll with the 32-bit Windows toolchain,
# for pxhost.exe) whose one export is getReferenceModel
# (px_sdk2/px_reference_model.h; PX_EXPORT_REFERENCE_MODEL makes it from a
# class). Built with the flags of a module, so that the model's arithmetic
# is the module's: single precision as written, SSE2 on 32-bit x86.
function(px_add_module_model name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "OUTPUT_DIRECTORY" "SOURCES")
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "px_add_module_model(${name}): no SOURCES given")
  endif()
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "px_add_module_model(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_OUTPUT_DIRECTORY)
    set(arg_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  if(EMSCRIPTEN)
    return()
  endif()
  add_library(${name} MODULE ${arg_SOURCES})
  # For the headers: a model calls nothing of the framework's, so none of
  # its code is linked in.
  target_link_libraries(${name} PRIVATE px_sdk2::px_sdk2)
  if(TARGET px_warnings)
    target_link_libraries(${name} PRIVATE px_warnings)
  elseif(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${name} PRIVATE -Wall -Wextra)
  endif()
  px_module_compile_flags(${name} PRIVATE)
  set_target_properties(${name} PROPERTIES PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${arg_OUTPUT_DIRECTORY}
    CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON)
  target_compile_features(${name} PRIVATE cxx_std_20)
  if(WIN32 AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_link_options(${name} PRIVATE -static -static-libgcc -static-libstdc++)
  elseif(NOT APPLE AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL -Wl,--no-undefined)
  endif()
endfunction()

# px_add_module_test(NAME [SCENARIOS file...] [MODEL target|file] [STRICT]
#                    [CHECK_TIMEOUT seconds] [VALIDATE_ARGS arg...]
#                    [LV2_SETTINGS symbol=value...])
# CTest tests on the module target NAME: NAME.validate.<check> for each of
# the validator's checks (px_validate_checks.txt), each running
# `pxhost validate --only <check>` with a time limit of its own
# (CHECK_TIMEOUT, 600 s by default), so that a CI page names the check that
# failed; and NAME.render.<scenario> renders each scenario file (failing on
# any render error or unsound output, and on output unlike the scenario's
# "expect"). MODEL: the author's model of the module (a target made with
# px_add_module_model, or a library file), given to every check with
# --model, so that matches-reference holds the module to it. STRICT: a
# warning fails its check (validate --strict) and the renders too
# (render --strict). Under a cross toolchain with an emulator (Wine for
# the Windows toolchain) pxhost.exe is run through it. Inside the Pyxwerk
# tree the tests are those of the suite: a build without tests or without
# pxhost (the fuzz and WebAssembly builds) registers none. A module with LV2
# bundles gets their tests too (px_add_lv2_tests, with LV2_SETTINGS).
function(px_add_module_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "STRICT" "MODEL;CHECK_TIMEOUT" "SCENARIOS;VALIDATE_ARGS;LV2_SETTINGS")
  if(PX_IN_TREE AND (NOT PX_BUILD_TESTS OR NOT TARGET pxhost OR EMSCRIPTEN))
    return()
  endif()
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "px_add_module_test(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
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
  if(NOT arg_CHECK_TIMEOUT)
    set(arg_CHECK_TIMEOUT 600)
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

  set(validate_args ${arg_VALIDATE_ARGS})
  set(render_args "")
  if(arg_MODEL)
    if(TARGET ${arg_MODEL})
      list(APPEND validate_args --model ${drive}$<TARGET_FILE:${arg_MODEL}>)
    else()
      get_filename_component(model "${arg_MODEL}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      list(APPEND validate_args --model ${drive}${model})
    endif()
  endif()
  if(arg_STRICT)
    list(APPEND validate_args --strict)
    list(APPEND render_args --strict)
  endif()

  file(STRINGS "${PX_SDK2_VALIDATE_CHECKS_FILE}" checks REGEX "^[a-z]")
  if(NOT checks)
    message(FATAL_ERROR "px_add_module_test(${name}): no checks in ${PX_SDK2_VALIDATE_CHECKS_FILE}")
  endif()
  foreach(check IN LISTS checks)
    add_test(NAME ${name}.validate.${check}
             COMMAND ${run} validate ${drive}$<TARGET_FILE:${name}> --only ${check} ${validate_args})
    set_tests_properties(${name}.validate.${check} PROPERTIES TIMEOUT ${arg_CHECK_TIMEOUT})
  endforeach()
  foreach(scenario IN LISTS arg_SCENARIOS)
    get_filename_component(scenario "${scenario}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(stem "${scenario}" NAME_WE)
    add_test(NAME ${name}.render.${stem}
             COMMAND ${run} render ${drive}$<TARGET_FILE:${name}> ${drive}${scenario} ${render_args})
    set_tests_properties(${name}.render.${stem} PROPERTIES TIMEOUT 300)
  endforeach()
  if(NOT CMAKE_CROSSCOMPILING)
    px_add_lv2_tests(${name} ${pxhost} SETTINGS ${arg_LV2_SETTINGS})
  endif()
endfunction()
