# px_add_lv2_bundles: a module's two LV2 bundles, made by px_add_module(...
# LV2). The plugin binary is the module's own sources with the px_lv2
# bridge, exporting lv2_descriptor alone; the bundles' descriptions are
# written from the module's pins when it is built (px_lv2_bundle), never by
# hand. Both bundles hold the same binary, which offers both plugins.
include_guard(GLOBAL)
set(PX_LV2_TEST_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/px_lv2_test.sh)

# px_lv2_targets(SOURCE_DIR SHARED_DIR): the bridge (px_lv2_bridge), the
# tool that describes a bundle (px_lv2_bundle) and the tests' WAV tool
# (px_lv2_wav_tool), from the bridge's sources in SOURCE_DIR and the host
# core's shared ones (pin descriptions and texts) in SHARED_DIR. Our tree
# calls it from px_lv2/, the installed kit from its copy of the sources.
function(px_lv2_targets source shared)
  add_library(px_lv2_bridge STATIC ${source}/bridge.cpp ${source}/control_watch.cpp ${source}/gate_scan.cpp
                                   ${source}/realtime_host.cpp ${source}/port_layout.cpp ${shared}/pin_descriptions.cpp
                                   ${shared}/pin_text.cpp)
  target_include_directories(px_lv2_bridge PUBLIC ${PX_LV2_INCLUDE_DIR})
  target_link_libraries(px_lv2_bridge PUBLIC px_sdk2::px_sdk2)
  target_compile_features(px_lv2_bridge PUBLIC cxx_std_20)
  # It goes into every plugin, a shared object.
  set_target_properties(px_lv2_bridge PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden
                                                 VISIBILITY_INLINES_HIDDEN ON)
  px_module_compile_flags(px_lv2_bridge PRIVATE)
  add_executable(px_lv2_bundle ${source}/bundle_tool.cpp)
  target_link_libraries(px_lv2_bundle PRIVATE px_lv2_bridge ${CMAKE_DL_LIBS})
  add_executable(px_lv2_wav_tool ${source}/tests/wav_tool.cpp)
  target_compile_features(px_lv2_wav_tool PRIVATE cxx_std_20)
  set(PX_LV2_ENTRY_SOURCE ${source}/plugin_entry.cpp CACHE INTERNAL "")
endfunction()

# px_add_lv2_bundles(NAME OUTPUT_NAME out SOURCES file... [PINS "Pin=kind"...] [BLOCK_SIZE n])
# Bundles OUTPUT_NAME.lv2 (audio ports) and OUTPUT_NAME-cv.lv2 (CV ports)
# in the build's lv2/ folder, installed to PREFIX/lib/lv2. PINS gives each
# signal pin's kind (control, audio, cv, gate); an input not named is a
# control, an output audio. BLOCK_SIZE is the module's block size (1024).
function(px_add_lv2_bundles name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "OUTPUT_NAME;BLOCK_SIZE" "SOURCES;PINS")
  if(NOT TARGET px_lv2_bridge OR NOT TARGET px_lv2_bundle OR WIN32 OR EMSCRIPTEN OR CMAKE_CROSSCOMPILING)
    return()
  endif()
  if(NOT arg_BLOCK_SIZE)
    set(arg_BLOCK_SIZE 1024)
  endif()
  list(JOIN arg_PINS "|" kinds)
  set(audio_dir ${CMAKE_BINARY_DIR}/lv2/${arg_OUTPUT_NAME}.lv2)
  set(cv_dir ${CMAKE_BINARY_DIR}/lv2/${arg_OUTPUT_NAME}-cv.lv2)
  set(binary ${arg_OUTPUT_NAME}_lv2.so)

  add_library(${name}_lv2 MODULE ${arg_SOURCES} ${PX_LV2_ENTRY_SOURCE})
  target_link_libraries(${name}_lv2 PRIVATE px_lv2_bridge px_sdk2::px_sdk2)
  target_include_directories(${name}_lv2 PRIVATE $<TARGET_PROPERTY:${name},INCLUDE_DIRECTORIES>)
  target_compile_definitions(${name}_lv2 PRIVATE "PX_LV2_PIN_KINDS=\"${kinds}\"")
  if(TARGET px_warnings)
    target_link_libraries(${name}_lv2 PRIVATE px_warnings)
  endif()
  px_module_compile_flags(${name}_lv2 PRIVATE)
  # lv2_descriptor is all a host looks up; the module's own entry points
  # stay inside.
  set(exports ${CMAKE_CURRENT_BINARY_DIR}/${name}_lv2.exports)
  file(WRITE ${exports} "{ global: lv2_descriptor; local: *; };\n")
  target_link_options(${name}_lv2 PRIVATE -Wl,--version-script=${exports} -Wl,--no-undefined)
  set_target_properties(${name}_lv2 PROPERTIES
    OUTPUT_NAME ${arg_OUTPUT_NAME}_lv2 PREFIX "" SUFFIX ".so" LIBRARY_OUTPUT_DIRECTORY ${audio_dir}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON POSITION_INDEPENDENT_CODE ON LINK_DEPENDS ${exports})
  target_compile_features(${name}_lv2 PRIVATE cxx_std_20)
  add_custom_command(TARGET ${name}_lv2 PRE_LINK COMMAND ${CMAKE_COMMAND} -E make_directory ${audio_dir} ${cv_dir})
  # The bundles are described once both libraries are built: building the
  # module builds its plugin and writes its bundles too.
  add_dependencies(${name} ${name}_lv2 px_lv2_bundle)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND $<TARGET_FILE:px_lv2_bundle> $<TARGET_FILE:${name}> "${kinds}" ${arg_BLOCK_SIZE} ${binary} ${audio_dir} ${cv_dir}
            ${CMAKE_CURRENT_BINARY_DIR}/${name}_lv2_ports.txt
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${name}_lv2> ${cv_dir}/${binary}
    COMMENT "Describing the LV2 bundles of ${arg_OUTPUT_NAME}" VERBATIM)
  set_property(GLOBAL APPEND PROPERTY PX_LV2_BUNDLES ${audio_dir} ${cv_dir})
  set_property(TARGET ${name} PROPERTY PX_LV2_BUNDLES ${audio_dir} ${cv_dir})
  install(DIRECTORY ${audio_dir} ${cv_dir} DESTINATION lib/lv2 COMPONENT ${name})
endfunction()

# px_add_lv2_tests(NAME [SETTINGS symbol=value...]): the tests of a module
# that px_add_module(... LV2) gave bundles, registered by
# px_add_module_test: NAME.lv2.check (lv2_validate and lv2info on both
# bundles) and NAME.lv2.apply (lv2apply on the audio bundle against pxhost
# render, bit for bit, at module block sizes 1, 64, 1000 and 4096, with the
# controls SETTINGS gives).
function(px_add_lv2_tests name pxhost)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "SETTINGS")
  get_target_property(bundles ${name} PX_LV2_BUNDLES)
  if(NOT bundles OR NOT TARGET px_lv2_wav_tool)
    return()
  endif()
  # lilv's tools cannot load a plugin built with a sanitizer, whose runtime
  # must come first in the process.
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    return()
  endif()
  find_program(PX_LV2APPLY lv2apply)
  find_program(PX_LV2_VALIDATE lv2_validate)
  find_program(PX_LV2INFO lv2info)
  if(NOT PX_LV2APPLY OR NOT PX_LV2_VALIDATE OR NOT PX_LV2INFO)
    message(WARNING "px_add_lv2_tests(${name}): lv2apply, lv2_validate or lv2info missing "
                    "(Debian: lv2-dev lilv-utils sordi, sh scripts/install-deps.sh lv2); its LV2 tests are not registered")
    return()
  endif()
  list(GET bundles 0 audio)
  set(script ${PX_LV2_TEST_SCRIPT})
  # The tests' WAV tool comes with the module, as its bundles do: a build
  # of the module alone can run them.
  add_dependencies(${name} px_lv2_wav_tool)
  add_test(NAME ${name}.lv2.check COMMAND /bin/sh ${script} check ${CMAKE_CURRENT_BINARY_DIR}/${name}.lv2.check ${bundles})
  list(JOIN arg_SETTINGS " " settings)
  add_test(NAME ${name}.lv2.apply
           COMMAND /bin/sh ${script} apply ${CMAKE_CURRENT_BINARY_DIR}/${name}.lv2.apply ${pxhost} $<TARGET_FILE:${name}>
                   ${audio} ${CMAKE_CURRENT_BINARY_DIR}/${name}_lv2_ports.txt $<TARGET_FILE:px_lv2_wav_tool> "${settings}"
                   1 64 1000 4096)
  set_tests_properties(${name}.lv2.check ${name}.lv2.apply PROPERTIES TIMEOUT 300 LABELS lv2)
endfunction()
