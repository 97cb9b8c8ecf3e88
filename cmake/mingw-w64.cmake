# Toolchain: cross-builds for 64-bit Windows with mingw-w64 (its POSIX-threads
# flavour, which std::thread and std::mutex need) and runs what it built under
# Wine. Used by the `mingw` preset:  cmake --preset mingw
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_trov_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_trov_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_trov_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_trov_triple}-windres)

# Libraries and headers for the target come from the mingw tree only; host
# programs (python, the build tools) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${_trov_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Self-contained programs: neither Wine nor a Windows machine has the mingw
# runtime DLLs (libgcc, libstdc++, libwinpthread).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# The built programs run under Wine through a wrapper that the project
# writes into the build tree (cmake/Wine.cmake): ctest, test discovery and
# the suite's --list go through it.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_BINARY_DIR}/wine-run")

# Under Wine the host's / is drive Z:. Host paths baked into the programs
# (the tool under test, the probe, the source tree) get this in front, so
# they stay absolute whatever the current drive.
set(TROV_HOST_ROOT_ON_TARGET "Z:")
