# px_add_reference_model(NAME SOURCES file... [LINKS target...])
# (LINKS: what its code needs beyond pxhost_model, which it always has.)
# A plain model of a module, host-side code that pxhost's validator, plot
# and summary hold the module to. It lives in the module's folder and
# registers itself there (PX_REGISTER_REFERENCE_MODEL); pxhost finds it in
# its registry by the module's id and pins.
#
# An OBJECT library: a registration is a static object nothing refers to,
# which a linker drops from a static library. The objects go onto the link
# line of every program that links pxhost_reference_models, natively, in
# the Windows cross build and in WebAssembly alike; the top-level
# CMakeLists.txt adds every model there (the global property
# PX_REFERENCE_MODELS) once all folders are in. A program that wants one
# model alone (a module's tests, the designer page) links its target.
# Models are part of this tree's pxhost only; an author's own build of a
# module leaves them out.
include_guard(GLOBAL)

function(px_add_reference_model name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LINKS")
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "px_add_reference_model(${name}): no SOURCES given")
  endif()
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "px_add_reference_model(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  add_library(${name} OBJECT ${arg_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC pxhost_model ${arg_LINKS} PRIVATE px_warnings)
  set_property(TARGET ${name} PROPERTY PX_MODEL_LINKS ${arg_LINKS})
  set_property(GLOBAL APPEND PROPERTY PX_REFERENCE_MODELS ${name})
endfunction()

# Every registered model into pxhost_reference_models: its objects, and
# the libraries it names. Not the object library itself: a model may use
# the validator's parts (a module's own sessions), and a dependency back
# from the validator would be a cycle through a library that is not
# static. Such a model's programs link the validator anyway.
function(px_link_reference_models)
  get_property(_models GLOBAL PROPERTY PX_REFERENCE_MODELS)
  foreach(m IN LISTS _models)
    get_property(_links TARGET ${m} PROPERTY PX_MODEL_LINKS)
    target_link_libraries(pxhost_reference_models INTERFACE $<TARGET_OBJECTS:${m}> ${_links})
    # The objects are built before anything links them, also when one
    # program is built alone.
    add_dependencies(pxhost_reference_models ${m})
  endforeach()
endfunction()
