# Writes the CTest entries of one GoogleTest binary: one entry per suite, run in
# one process, rather than one process per test. A sanitizer test process costs
# a good deal of CPU before its first test, which one process per test paid over
# and over.
#
# Run after the binary links:
#   cmake -D TEST_BINARY=... -D LABEL=... -D WORKDIR=... -D TIMEOUT=s -D COST=n -D OUT=... -P gtest_suites.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${TEST_BINARY}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKDIR}"
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc TIMEOUT 120)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "could not list the tests of ${TEST_BINARY} (${rc}):\n${listing}${errors}")
endif()

# Parameter comments ("  # GetParam() = ...") may hold brackets or semicolons,
# which CMake's lists would not split on: drop them before splitting.
string(REGEX REPLACE "[ \t]*#[^\n]*" "" listing "${listing}")
string(REGEX MATCHALL "[^\n]+" lines "${listing}")

set(script "")
foreach(line IN LISTS lines)
  # Suite lines end in a dot; the test lines under them are indented.
  if(line MATCHES "^([^ ].*)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND script
      "add_test([==[${suite}]==] [==[${TEST_BINARY}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${suite}]==] PROPERTIES LABELS [==[${LABEL}]==] "
      "WORKING_DIRECTORY [==[${WORKDIR}]==] TIMEOUT ${TIMEOUT} COST ${COST})\n")
  endif()
endforeach()

file(WRITE "${OUT}" "${script}")
