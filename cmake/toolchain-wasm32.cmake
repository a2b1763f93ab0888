# WebAssembly build of the envelope, the host core and the scenario reader
# for the designer page: Debian's emscripten, with WebAssembly's own
# exception handling (-fwasm-exceptions). The host core and the reader report
# bad input by throwing; WASI's C++ library has no exceptions at all, and
# emscripten's JavaScript-emulated ones would route calls through JavaScript.
# The output is a standalone module (WASI-style imports, no generated
# JavaScript), so the page and its AudioWorklet instantiate it the same way.
set(PX_EMSCRIPTEN_ROOT /usr/share/emscripten CACHE PATH "emscripten's installation")
if(NOT EXISTS ${PX_EMSCRIPTEN_ROOT}/cmake/Modules/Platform/Emscripten.cmake)
  message(FATAL_ERROR "emscripten not found in ${PX_EMSCRIPTEN_ROOT} (Debian: scripts/install-deps.sh designer)")
endif()
# emscripten's tools run node scripts that need Debian's node modules.
set(ENV{NODE_PATH} /usr/share/nodejs)
include(${PX_EMSCRIPTEN_ROOT}/cmake/Modules/Platform/Emscripten.cmake)

# The compatibility header fills in what its C++ library lacks.
set(CMAKE_C_FLAGS_INIT "-fwasm-exceptions")
set(CMAKE_CXX_FLAGS_INIT "-fwasm-exceptions -include ${CMAKE_CURRENT_LIST_DIR}/../designer/bridge/libcxx_compat.h")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fwasm-exceptions")
