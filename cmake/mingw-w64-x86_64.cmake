# Cross-compiles for Windows x86-64 with Debian's mingw-w64 (posix threads flavour, so
# std::thread and std::mutex work). The runtime is linked statically: the .exe files
# need no DLLs beside them. Libraries are searched only in the mingw root and in the
# dependency prefixes given by SONDALINE_WIN_DEPS (a list; scripts/windows-deps.sh
# prints it). Programs run through Wine, so test discovery works on Linux.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(SONDALINE_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${SONDALINE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SONDALINE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${SONDALINE_MINGW_TRIPLET}-windres)

# try_compile projects re-read this file; hand them the prefixes too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SONDALINE_WIN_DEPS)
if(NOT SONDALINE_WIN_DEPS AND DEFINED ENV{SONDALINE_WIN_DEPS})
  set(SONDALINE_WIN_DEPS "$ENV{SONDALINE_WIN_DEPS}")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${SONDALINE_MINGW_TRIPLET} ${SONDALINE_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must read only the cross-built libraries' .pc files.
set(_sondaline_pc_dirs "")
foreach(prefix IN LISTS SONDALINE_WIN_DEPS)
  list(APPEND _sondaline_pc_dirs "${prefix}/lib/pkgconfig")
endforeach()
string(REPLACE ";" ":" _sondaline_pc_dirs "${_sondaline_pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${_sondaline_pc_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(SONDALINE_WINE NAMES wine wine64 PATHS /usr/lib/wine)
if(SONDALINE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SONDALINE_WINE})
endif()
