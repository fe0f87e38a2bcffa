# Cross-build for 64-bit Windows (x86_64) with Debian's mingw-w64 compilers, posix thread
# model (the win32 model lacks std::mutex, which GoogleTest needs):
#   cmake -S . -B build-windows/win64 --toolchain cmake/toolchains/mingw-w64-x86_64.cmake
# The test programs run under wine (win64 prefix inside the build folder).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# How the tests run the programs: wine's loader and the kind of prefix.
set(Q417_WINE_LOADER /usr/lib/wine/wine64 CACHE FILEPATH "wine loader for the test programs")
set(Q417_WINEARCH win64 CACHE STRING "WINEARCH of the test prefix")
