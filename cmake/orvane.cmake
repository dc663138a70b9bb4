# Helpers that keep every package's CMake file short: one static library per
# package, linking only what it names, and one test binary beside it.

# The batched test sources take about 2 GB each to compile: one at a time for
# every 3 GB of the machine's memory.
cmake_host_system_information(RESULT orvane_memory_mib QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR orvane_test_compile_jobs "${orvane_memory_mib} / 3072")
if(orvane_test_compile_jobs LESS 1)
  set(orvane_test_compile_jobs 1)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS orvane_test_compile=${orvane_test_compile_jobs})

# orvane_library(<name> SOURCES ... [DEPS ...])
# Builds the static library orvane_<name>; public include root is src/.
function(orvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(orvane_${name} STATIC ${ARG_SOURCES})
  # Sixteen sources to a compiler run: most of a source's cost is the headers
  # it shares with its neighbours (Boost, fmt, the project's own). Every
  # source joins a batch, so a source's file-local names must not clash with
  # a neighbour's (a test file keeps its helpers in an inner namespace named
  # after the file).
  set_target_properties(orvane_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  target_include_directories(orvane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  if(ARG_DEPS)
    target_link_libraries(orvane_${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# orvane_test(<name> SOURCES ... [DEPS ...] [COST <seconds>])
# Builds the test binary orvane_<name>_test, registers its cases with ctest
# and adds it to orvane_tests. COST, the rough time of the binary's longest
# suite, lets ctest start its suites among the first: without it a fresh
# build directory has no recorded costs and a long suite can start last and
# run on alone at the end. Its sources compile in batches (a unity
# build), at ORVANE_TEST_OPT where that is set (the sanitized build: -O0):
# assertion-heavy test bodies cost the most to optimise and gain the least
# from it, and the code under test keeps the build's own level.
# Without ORVANE_TESTS the target is only declared, outside `all`, so that a
# package file may still add sources to it; nothing builds it then.
function(orvane_test name)
  cmake_parse_arguments(ARG "" "COST" "SOURCES;DEPS" ${ARGN})
  if(NOT ORVANE_TESTS)
    add_executable(orvane_${name}_test EXCLUDE_FROM_ALL ${ARG_SOURCES})
    return()
  endif()
  add_executable(orvane_${name}_test ${ARG_SOURCES})
  # orvane_graph_testing (the tests' template catalogue) is there for every
  # binary; a binary that never opens a catalogue links none of it.
  target_link_libraries(orvane_${name}_test PRIVATE ${ARG_DEPS}
    $<$<TARGET_EXISTS:orvane_graph_testing>:orvane_graph_testing> orvane_test_main
    orvane_testsupport GTest::gmock)
  # No compile definition names a folder of the clone or of the build: the
  # tests find testdata/ at run time (testsupport/paths.h), so the compiler
  # cache serves a fresh clone's test sources.
  if(ORVANE_TEST_OPT)
    target_compile_options(orvane_${name}_test PRIVATE ${ORVANE_TEST_OPT})
  endif()
  # Sixteen test sources to a compiler run: they share GoogleTest's and the
  # project's headers and the code made from their templates, which
  # otherwise cost each file more than its own code (a batch of sixteen
  # takes about 30 % less than two of eight). Such a run takes about 2 GB,
  # so the pool orvane_test_compile bounds how many run at once.
  set_target_properties(orvane_${name}_test PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16
    JOB_POOL_COMPILE orvane_test_compile)
  add_dependencies(orvane_tests orvane_${name}_test)
  # Once linked, the binary lists its cases into the ctest file: one test per
  # suite runs the suite's cases in one process, one test per case reports
  # that case (cmake/test_groups.cmake, tests/runner/run-group).
  set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/orvane_${name}_test_cases.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/orvane_${name}_test_include.cmake")
  add_custom_command(TARGET orvane_${name}_test POST_BUILD
    COMMAND ${CMAKE_COMMAND}
      -D TEST_EXECUTABLE=$<TARGET_FILE:orvane_${name}_test>
      -D CTEST_FILE=${ctest_file}
      -D GROUP_PREFIX=${name}
      -D RUNNER=${PROJECT_SOURCE_DIR}/tests/runner/run-group
      -D RESULTS_DIR=${PROJECT_BINARY_DIR}/test-results/${name}
      -D CAT=${ORVANE_CAT}
      -D WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}
      -D SOURCE_DIR=${PROJECT_SOURCE_DIR}
      -D TESTDATA_DIR=${PROJECT_SOURCE_DIR}/testdata
      -D TEST_CACHE_DIR=${PROJECT_BINARY_DIR}/test-cache
      -D GROUP_COST=${ARG_COST}
      -P ${PROJECT_SOURCE_DIR}/cmake/test_groups.cmake
    BYPRODUCTS ${ctest_file}
    VERBATIM)
  file(WRITE ${include_file}
    "if(EXISTS \"${ctest_file}\")\n"
    "  include(\"${ctest_file}\")\n"
    "else()\n"
    "  add_test(orvane_${name}_test_NOT_BUILT orvane_${name}_test_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# orvane_bench(<name> SOURCES ... [DEPS ...])
# Builds bench/<name>_bench against Google Benchmark.
function(orvane_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_bench ${ARG_SOURCES})
  target_link_libraries(${name}_bench PRIVATE ${ARG_DEPS} benchmark::benchmark)
  set_target_properties(${name}_bench PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()
