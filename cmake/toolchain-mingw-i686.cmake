# Cross build for the host that users run: 32-bit Windows on x86, with
# Debian's mingw-w64 posix-thread compilers (GoogleTest needs std::thread).
#
# Every runtime is linked statically, so the module and the programs import
# only Windows system DLLs; the programs run under Wine (see wine-run.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(PX_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${PX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PX_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${PX_MINGW_TRIPLE}-objdump CACHE FILEPATH "objdump for PE files")

# Look for libraries and packages in the cross sysroot only, never in the
# native /usr/lib; header-only dependencies are pointed at one by one.
set(CMAKE_FIND_ROOT_PATH /usr/${PX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config too: the build machine's .pc files describe native libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${CMAKE_FIND_ROOT_PATH}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_FIND_ROOT_PATH}")

# libgcc, libstdc++ and winpthread inside each binary: no DLLs to ship.
set(PX_MINGW_STATIC "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${PX_MINGW_STATIC}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${PX_MINGW_STATIC}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${PX_MINGW_STATIC}")
# The shipped module carries no symbol tables.
set(CMAKE_MODULE_LINKER_FLAGS_RELEASE_INIT "-s")

# Test programs run under Wine, in a prefix of their own inside the build tree.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR "/bin/sh;${CMAKE_CURRENT_LIST_DIR}/wine-run.sh;${CMAKE_BINARY_DIR}/wineprefix")
endif()

# Installed with the px_sdk2 package, the toolchain finds that package
# without a search, which the sysroot-only rule above would forbid.
if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/px_sdk2Config.cmake" AND NOT px_sdk2_DIR)
  set(px_sdk2_DIR "${CMAKE_CURRENT_LIST_DIR}")
endif()
