# Loaded by cmake/zig.cmake as CMAKE_USER_MAKE_RULES_OVERRIDE, after CMake's
# compiler and platform rules: zig's linker takes no -v, which CMake's
# Apple rules pass to it to find the implicit link directories.
if(APPLE)
  set(CMAKE_C_VERBOSE_FLAG "-v")
  set(CMAKE_CXX_VERBOSE_FLAG "-v")
endif()
