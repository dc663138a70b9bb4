# Script mode (cmake -P), run after a test binary links: lists its cases and
# writes the ctest file that registers them. Neighbouring suites share one
# test that runs all of their cases in one process (tests/runner/run-group),
# so that a binary's start-up is paid once for several small suites, and
# each case gets a test of its own that reads the case's result from that
# run, so ctest still names and counts every case.
#
# Takes TEST_EXECUTABLE, CTEST_FILE, GROUP_PREFIX, RUNNER, RESULTS_DIR, CAT,
# WORKING_DIR, SOURCE_DIR, TESTDATA_DIR and TEST_CACHE_DIR, and GROUP_COST (may be
# empty), the cost ctest gives each group's test.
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
# Suites join the group before them until it holds GROUP_CASES cases or
# GROUP_SUITES suites: a suite of many cases runs alone, and a group stays
# short enough for ctest to share the work out. A group of one suite is
# named after it, a larger one after its first suite and how many follow.
set(GROUP_CASES 16)
set(GROUP_SUITES 8)
set(groups "")
set(group_count 0)
set(members "")
set(member_cases 0)
macro(close_group)
  if(members)
    math(EXPR group_count "${group_count} + 1")
    list(APPEND groups ${group_count})
    set("group_members_${group_count}" "${members}")
    set(members "")
    set(member_cases 0)
  endif()
endmacro()
foreach(suite IN LISTS suites)
  if(NOT DEFINED "cases_${suite}")
    continue()
  endif()
  list(LENGTH members member_count)
  if(member_cases GREATER_EQUAL GROUP_CASES OR member_count GREATER_EQUAL GROUP_SUITES)
    close_group()
  endif()
  list(APPEND members "${suite}")
  list(LENGTH "cases_${suite}" n)
  math(EXPR member_cases "${member_cases} + ${n}")
endforeach()
close_group()

set(script "")
foreach(index IN LISTS groups)
  set(members "${group_members_${index}}")
  list(GET members 0 first)
  list(LENGTH members member_count)
  set(label "${first}")
  if(member_count GREATER 1)
    math(EXPR more "${member_count} - 1")
    set(label "${first}+${more}")
  endif()
  set(group "${GROUP_PREFIX}:${label}")
  string(REPLACE "/" "#" group_file "${label}")
  set(dir "${RESULTS_DIR}/${group_file}")
  set(args "")
  foreach(suite IN LISTS members)
    foreach(name IN LISTS "cases_${suite}")
      string(APPEND args " [==[${suite}.${name}]==]")
    endforeach()
  endforeach()
  string(APPEND script
    "add_test([==[${group}]==] [==[${RUNNER}]==] [==[${dir}]==] [==[${TEST_EXECUTABLE}]==]${args})\n"
    "set_tests_properties([==[${group}]==] PROPERTIES FIXTURES_SETUP [==[${group}]==]"
    " WORKING_DIRECTORY [==[${WORKING_DIR}]==] TIMEOUT 1800${cost} ENVIRONMENT [==[${env}]==])\n")
  foreach(suite IN LISTS members)
    foreach(name IN LISTS "cases_${suite}")
      set(test "${suite}.${name}")
      string(REPLACE "/" "#" test_file "${test}")
      string(APPEND script
        "add_test([==[${test}]==] [==[${CAT}]==] [==[${dir}/${test_file}]==])\n"
        "set_tests_properties([==[${test}]==] PROPERTIES FIXTURES_REQUIRED [==[${group}]==]"
        " PASS_REGULAR_EXPRESSION \"^PASSED \" SKIP_REGULAR_EXPRESSION \"^SKIPPED \")\n")
    endforeach()
  endforeach()
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")
