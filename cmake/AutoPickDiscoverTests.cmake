# Run at build time by auto_pick_discover_tests: lists the suite's tests and
# writes one add_test per name.
execute_process(COMMAND ${EMULATOR} "${SUITE}" --list --format terse
                OUTPUT_VARIABLE listing
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${SUITE} --list failed with ${status}")
endif()
set(launch "")
foreach(word IN LISTS EMULATOR)
  string(APPEND launch "[=[${word}]=] ")
endforeach()
set(content "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line MATCHES "^(.+): test$")
    set(name "${CMAKE_MATCH_1}")
    string(APPEND content
      "add_test([=[${name}]=] ${launch}[=[${SUITE}]=] --exact [=[${name}]=])\n"
      "set_tests_properties([=[${name}]=] PROPERTIES LABELS [=[${LABELS}]=] TIMEOUT ${TIMEOUT})\n")
  endif()
endforeach()
file(WRITE "${OUT}" "${content}")
