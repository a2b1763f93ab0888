# Compiler settings shared by every target of the project.
#
# The envelope is specified in IEEE single precision, bit for bit: no
# fast-math, no contraction into fused multiply-adds, and on 32-bit x86 SSE2
# arithmetic instead of the x87 unit's extended precision.
add_library(px_warnings INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(px_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                         -Wno-sign-conversion)
  if(PX_WERROR)
    target_compile_options(px_warnings INTERFACE -Werror)
  endif()
  add_compile_options(-fno-fast-math -ffp-contract=off)
  # (emscripten calls its processor x86; WebAssembly has IEEE floats of its own.)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_SYSTEM_PROCESSOR MATCHES "i.86|x86|X86|AMD64|x86_64" AND NOT EMSCRIPTEN)
    add_compile_options(-msse2 -mfpmath=sse)
  endif()
endif()
