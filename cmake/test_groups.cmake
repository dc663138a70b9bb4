# Script mode (cmake -P), run after a test binary links: lists its cases and
# writes the ctest file that registers them. Each suite gets one test that
# runs all of its cases in one process (tests/runner/run-group), and each
# case a test of its own that reads the case's result from that run, so
# ctest still names and counts every case.
#
# Takes TEST_EXECUTABLE, CTEST_FILE, GROUP_PREFIX, RUNNER, RESULTS_DIR, CAT,
# WORKING_DIR, SOURCE_DIR, TESTDATA_DIR and TEST_CACHE_DIR, and GROUP_COST (may be
# empty), the cost ctest gives each suite's test.
cmake_minimum_required(VERSION 3.25)

execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIR}"
  TIMEOUT 120
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "listing the cases of ${TEST_EXECUTABLE} failed (${result}):\n${output}\n${errors}")
endif()

string(REPLACE ";" "" output "${output}")
string(REPLACE "\n" ";" lines "${output}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  if(line MATCHES "^  ")
    string(STRIP "${line}" name)
    string(REGEX REPLACE " +#.*" "" name "${name}")
    # A disabled case runs only when a test starts it itself.
    if(NOT name MATCHES "^DISABLED_" AND NOT suite MATCHES "^DISABLED_")
      list(APPEND "cases_${suite}" "${name}")
    endif()
  else()
    string(REGEX REPLACE "\\.( *#.*)?$" "" suite "${line}")
    if(NOT suite MATCHES "^DISABLED_")
      list(APPEND suites "${suite}")
    endif()
  endif()
endforeach()

set(env "ORVANE_SOURCE_DIR=${SOURCE_DIR}" "ORVANE_TESTDATA_DIR=${TESTDATA_DIR}" "ORVANE_TEST_CACHE_DIR=${TEST_CACHE_DIR}")
set(cost "")
if(NOT GROUP_COST STREQUAL "")
  set(cost " COST ${GROUP_COST}")
endif()
set(script "")
foreach(suite IN LISTS suites)
  if(NOT DEFINED "cases_${suite}")
    continue()
  endif()
  string(REPLACE "/" "#" suite_file "${suite}")
  set(group "${GROUP_PREFIX}:${suite}")
  set(dir "${RESULTS_DIR}/${suite_file}")
  set(args "")
  foreach(name IN LISTS "cases_${suite}")
    string(APPEND args " [==[${name}]==]")
  endforeach()
  string(APPEND script
    "add_test([==[${group}]==] [==[${RUNNER}]==] [==[${dir}]==] [==[${TEST_EXECUTABLE}]==] [==[${suite}]==]${args})\n"
    "set_tests_properties([==[${group}]==] PROPERTIES FIXTURES_SETUP [==[${group}]==]"
    " WORKING_DIRECTORY [==[${WORKING_DIR}]==] TIMEOUT 1800${cost} ENVIRONMENT [==[${env}]==])\n")
  foreach(name IN LISTS "cases_${suite}")
    set(test "${suite}.${name}")
    string(REPLACE "/" "#" test_file "${test}")
    string(APPEND script
      "add_test([==[${test}]==] [==[${CAT}]==] [==[${dir}/${test_file}]==])\n"
      "set_tests_properties([==[${test}]==] PROPERTIES FIXTURES_REQUIRED [==[${group}]==]"
      " PASS_REGULAR_EXPRESSION \"^PASSED \" SKIP_REGULAR_EXPRESSION \"^SKIPPED \")\n")
  endforeach()
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")
