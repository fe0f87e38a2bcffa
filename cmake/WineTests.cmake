# Windows test programs run under wine: CTest starts each through
# CMAKE_CROSSCOMPILING_EMULATOR, a wrapper that refuses to run anything until
# the prefix's COM names lead only to the virtual instruments (see
# tests/windows/wine_ports.sh). The instruments are the Linux q417sim.
set(Q417_HOST_SIM "" CACHE FILEPATH "the Linux build of q417sim the Windows tests talk to")
set(Q417_HOST_CLI "" CACHE FILEPATH "the Linux build of q417cli, for the log comparison")
if(NOT Q417_WINE_LOADER)
  set(Q417_WINE_LOADER /usr/lib/wine/wine64)
endif()
if(NOT Q417_WINEARCH)
  set(Q417_WINEARCH win64)
endif()
if(NOT EXISTS "${Q417_HOST_SIM}" OR NOT EXISTS "${Q417_HOST_CLI}")
  message(FATAL_ERROR "The Windows tests need Q417_HOST_SIM and Q417_HOST_CLI: the Linux "
                      "q417sim and q417cli (tools/build-windows.sh builds them), or "
                      "-DQ417_BUILD_TESTS=OFF")
endif()

set(Q417_WINE_STATE ${CMAKE_BINARY_DIR}/wine)
set(Q417_WINE_PORTS ${PROJECT_SOURCE_DIR}/tests/windows/wine_ports.sh)
configure_file(${PROJECT_SOURCE_DIR}/tests/windows/wine-run.in ${CMAKE_BINARY_DIR}/wine-run
               @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
               GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
