# Writes the wrapper that runs this build's Windows programs under Wine
# (CMAKE_CROSSCOMPILING_EMULATOR of the mingw toolchain). The Wine prefix
# lives in the build tree, so a build never touches the user's ~/.wine.
find_program(TROV_WINE NAMES wine wine64 REQUIRED)
find_program(TROV_WINESERVER NAMES wineserver REQUIRED)
set(TROV_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
set(TROV_WINE_RUN "${CMAKE_BINARY_DIR}/wine-run")
configure_file("${CMAKE_CURRENT_LIST_DIR}/wine-run.in" "${TROV_WINE_RUN}" @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)
