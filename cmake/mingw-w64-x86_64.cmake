# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads), against the dependency
# prefix that scripts/win-deps.sh builds from Debian's source packages:
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DVIREON_WIN_PREFIX=<prefix>
# (scripts/vr build-win does both steps). Executables link statically, so a .exe runs on its own;
# ctest and test discovery start them through scripts/wine-run.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VIREON_WIN_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VIREON_WIN_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VIREON_WIN_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${VIREON_WIN_HOST}-windres)

# The prefix comes from the cache or the environment; try_compile projects see it as well.
if(NOT VIREON_WIN_PREFIX AND DEFINED ENV{VIREON_WIN_PREFIX})
  set(VIREON_WIN_PREFIX "$ENV{VIREON_WIN_PREFIX}")
endif()
if(NOT VIREON_WIN_PREFIX)
  message(FATAL_ERROR "VIREON_WIN_PREFIX is not set: run scripts/win-deps.sh and pass the folder it prints")
endif()
set(VIREON_WIN_PREFIX "${VIREON_WIN_PREFIX}" CACHE PATH "Windows dependency prefix (scripts/win-deps.sh)")
set(ENV{VIREON_WIN_PREFIX} "${VIREON_WIN_PREFIX}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VIREON_WIN_PREFIX)

set(CMAKE_FIND_ROOT_PATH ${VIREON_WIN_PREFIX} /usr/${VIREON_WIN_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_ROOT_DIR ${VIREON_WIN_PREFIX})
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)

# pkg-config looks in the prefix alone, never at the host's libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${VIREON_WIN_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# One executable, no runtime DLLs beside it: libgcc, libstdc++ and winpthread linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Wide entry points and Unicode Windows calls throughout.
set(CMAKE_C_FLAGS_INIT "-DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX -D_WIN32_WINNT=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX -D_WIN32_WINNT=0x0A00")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
