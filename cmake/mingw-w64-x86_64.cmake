# Cross-compiling the Windows program on Debian with mingw-w64's posix
# variant (its libstdc++ has std::thread and friends). Headers and libraries
# come from the mingw sysroot only, plus the folders the build names itself;
# the build machine's /usr/include must never leak in.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZIVRA_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZIVRA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZIVRA_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${ZIVRA_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZIVRA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs are Windows programs; CTest runs them through Wine (Debian's
# wine package gives /usr/bin/wine, which starts 64-bit programs in wine64).
find_program(ZIVRA_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZIVRA_WINE})
