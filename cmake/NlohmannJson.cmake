# nlohmann-json is header-only. A native build finds the installed package;
# a cross build cannot (the toolchain keeps packages to the target's root),
# and must not put the host's whole include directory on the target's path
# either, so it copies just the nlohmann headers into the build tree.
if(NOT CMAKE_CROSSCOMPILING)
  find_package(nlohmann_json 3.10 REQUIRED)
  return()
endif()
find_package(nlohmann_json 3.10 QUIET)
if(nlohmann_json_FOUND)
  return()
endif()
find_path(TROV_NLOHMANN_JSON_INCLUDE_DIR nlohmann/json.hpp
          PATHS /usr/include /usr/local/include NO_CMAKE_FIND_ROOT_PATH
          DOC "Directory holding nlohmann/json.hpp, for a cross build")
if(NOT TROV_NLOHMANN_JSON_INCLUDE_DIR)
  message(FATAL_ERROR "nlohmann/json.hpp not found; set TROV_NLOHMANN_JSON_INCLUDE_DIR")
endif()
set(_trov_json_staged "${CMAKE_BINARY_DIR}/nlohmann-json/include")
file(COPY "${TROV_NLOHMANN_JSON_INCLUDE_DIR}/nlohmann" DESTINATION "${_trov_json_staged}")
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_trov_json_staged}")
