# Cross-build for 32-bit Windows (i686) with Debian's mingw-w64 compilers, posix thread
# model (the win32 model lacks std::mutex, which GoogleTest needs):
#   cmake -S . -B build-windows/win32 --toolchain cmake/toolchains/mingw-w64-i686.cmake
# The test programs run under wine (win32 prefix inside the build folder).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# How the tests run the programs: wine's loader and the kind of prefix.
set(Q417_WINE_LOADER /usr/lib/wine/wine CACHE FILEPATH "wine loader for the test programs")
set(Q417_WINEARCH win32 CACHE STRING "WINEARCH of the test prefix")
