# auto_pick_discover_tests(<target> [LABELS ...] [TIMEOUT seconds])
#
# Registers each test of a suite executable as its own CTest test, reading
# the names from the built suite's --list so the test table stays the one
# source of names. Each runs as `<suite> --exact NAME --no-tests=fail`,
# through the target's CROSSCOMPILING_EMULATOR when it has one (a cross
# build run under Wine).
# Where the build's programs cannot run (TROV_TARGET_RUNS_HERE off: a macOS
# build made elsewhere) nothing is listed, and CTest shows one test,
# <target>_CANNOT_RUN_HERE, that fails.
set(_AUTO_PICK_DISCOVER_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/AutoPickDiscoverTests.cmake")

function(auto_pick_discover_tests target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_tests.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  if(NOT TROV_TARGET_RUNS_HERE)
    file(WRITE "${include_file}" "add_test(${target}_CANNOT_RUN_HERE ${target}_CANNOT_RUN_HERE)\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}"
            -D "SUITE=$<TARGET_FILE:${target}>"
            -D "EMULATOR=$<TARGET_PROPERTY:${target},CROSSCOMPILING_EMULATOR>"
            -D "OUT=${tests_file}"
            -D "TIMEOUT=${ARG_TIMEOUT}"
            -D "LABELS=${ARG_LABELS}"
            -P "${_AUTO_PICK_DISCOVER_SCRIPT}"
    BYPRODUCTS "${tests_file}"
    VERBATIM)
  file(WRITE "${include_file}"
"if(EXISTS \"${tests_file}\")
  include(\"${tests_file}\")
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
