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
# The suite's own --timeout ends a hung tool a little before CTest would kill
# the suite: the test then fails with what the tool printed and leaves no
# home and no process behind.
set(suite_timeout "")
if(TIMEOUT MATCHES "^[0-9]+$" AND TIMEOUT GREATER 0)
  math(EXPR margin "${TIMEOUT} / 10")
  if(margin LESS 2)
    set(margin 2)
  elseif(margin GREATER 10)
    set(margin 10)
  endif()
  math(EXPR twice "2 * ${margin}")
  if(TIMEOUT GREATER twice)
    math(EXPR limit "${TIMEOUT} - ${margin}")
  else()
    math(EXPR limit "${TIMEOUT} / 2")
    math(EXPR odd "${TIMEOUT} % 2")
    if(odd)
      string(APPEND limit ".5")
    endif()
  endif()
  set(suite_timeout " --timeout ${limit}")
endif()
# A test whose name the suite no longer has (a tests file older than the
# suite) fails rather than passing with nothing run.
set(content "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line MATCHES "^(.+): test$")
    set(name "${CMAKE_MATCH_1}")
    string(APPEND content
      "add_test([=[${name}]=] ${launch}[=[${SUITE}]=] --exact [=[${name}]=] --no-tests=fail${suite_timeout})\n"
      "set_tests_properties([=[${name}]=] PROPERTIES LABELS [=[${LABELS}]=] TIMEOUT ${TIMEOUT})\n")
  endif()
endforeach()
file(WRITE "${OUT}" "${content}")
