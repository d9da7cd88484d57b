# SPDX-License-Identifier: MIT
# 32-bit Windows with Debian's mingw-w64 cross compiler (g++-mingw-w64-i686),
# its threads on winpthreads (std::thread in the tests). Every program and DLL
# links the C++, GCC and thread run-times in (-static), so that Qmfwpgu.dll and
# Qmkrnu.dll need no MinGW DLL beside them, only Windows' own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(WPG_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${WPG_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${WPG_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${WPG_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${WPG_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# The tests run under Wine; the prefix is WINEPREFIX when set, else one in the
# build tree.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${CMAKE_BINARY_DIR}/wine-prefix)

# The wpg tool needs libpng and libimagequant, which Debian has for Linux only.
set(WPG_BUILD_TOOL OFF CACHE BOOL "Build the wpg command-line tool")
