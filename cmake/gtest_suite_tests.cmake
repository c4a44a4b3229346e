# Read by CTest (through each test binary's include file, see orvane_test):
# registers one CTest test per GoogleTest suite of the binary, from the list
# the build wrote with list_gtest_suites.cmake.
#
# A suite runs in one process with --gtest_filter=Suite.*: starting a test
# binary costs more than most of its cases (the dynamic loader maps and
# relocates about a hundred shared libraries), so one start per suite instead
# of one per case saves most of that. gtest prints each case's result, so a
# failing suite's output still names the failing case.
#
# SHARDS Suite=N splits a long suite into N tests Suite:1ofN ... Suite:NofN
# through gtest's own sharding (GTEST_TOTAL_SHARDS, GTEST_SHARD_INDEX: case i
# runs in shard i mod N), so it does not hold up the end of a run alone.
#
# TIMEOUT is what one case may take. A suite's cases run one after another:
# its limit is that of one case plus 30 s for each further case, at most the
# limit of every case taken alone.

# gtest says "[  PASSED  ] 0 tests." and then lists the skipped cases when
# each case it ran was skipped; a failed case would list its own line after
# those. CTest's skip expression wins even over a failing exit code, so the
# expression must match only a summary with nothing but skipped cases.
set(ORVANE_GTEST_ALL_SKIPPED_RE "\\[  PASSED  \\] 0 tests\\.\n(\\[  SKIPPED \\] [^\n]*\n)+[^[]*$")

function(orvane_add_gtest_suite_tests)
  cmake_parse_arguments(A "" "TARGET;EXECUTABLE;LIST_FILE;WORKING_DIRECTORY;TIMEOUT"
    "ENVIRONMENT;FIXTURES;LABELS;SHARDS" ${ARGN})
  if(NOT EXISTS "${A_LIST_FILE}" OR NOT EXISTS "${A_EXECUTABLE}")
    add_test(${A_TARGET}_NOT_BUILT ${A_TARGET}_NOT_BUILT)
    return()
  endif()
  include("${A_LIST_FILE}")
  list(LENGTH orvane_gtest_suites suite_count)
  if(suite_count EQUAL 0)
    return()
  endif()
  math(EXPR last "${suite_count} - 1")
  foreach(i RANGE ${last})
    list(GET orvane_gtest_suites ${i} suite)
    list(GET orvane_gtest_suite_cases ${i} cases)
    set(shards 1)
    foreach(entry IN LISTS A_SHARDS)
      if(entry MATCHES "^(.+)=([0-9]+)$" AND CMAKE_MATCH_1 STREQUAL suite)
        set(shards ${CMAKE_MATCH_2})
      endif()
    endforeach()
    if(shards GREATER cases AND cases GREATER 0)
      set(shards ${cases})
    endif()
    math(EXPR shard_cases "(${cases} + ${shards} - 1) / ${shards}")
    if(shard_cases LESS 1)
      set(shard_cases 1)
    endif()
    math(EXPR timeout "${A_TIMEOUT} + 30 * (${shard_cases} - 1)")
    math(EXPR timeout_cap "${A_TIMEOUT} * ${shard_cases}")
    if(timeout GREATER timeout_cap)
      set(timeout ${timeout_cap})
    endif()
    math(EXPR last_shard "${shards} - 1")
    foreach(shard RANGE ${last_shard})
      set(env ${A_ENVIRONMENT})
      if(shards EQUAL 1)
        set(name "${suite}")
      else()
        math(EXPR number "${shard} + 1")
        set(name "${suite}:${number}of${shards}")
        list(APPEND env GTEST_TOTAL_SHARDS=${shards} GTEST_SHARD_INDEX=${shard})
      endif()
      add_test("${name}" "${A_EXECUTABLE}" "--gtest_filter=${suite}.*")
      set_tests_properties("${name}" PROPERTIES
        WORKING_DIRECTORY "${A_WORKING_DIRECTORY}"
        TIMEOUT ${timeout}
        ENVIRONMENT "${env}"
        SKIP_REGULAR_EXPRESSION "${ORVANE_GTEST_ALL_SKIPPED_RE}")
      if(A_FIXTURES)
        set_tests_properties("${name}" PROPERTIES FIXTURES_REQUIRED "${A_FIXTURES}")
      endif()
      if(A_LABELS)
        set_tests_properties("${name}" PROPERTIES LABELS "${A_LABELS}")
      endif()
      # Suites named DISABLED_..., or whose cases all are, are shown as
      # disabled rather than run with nothing to do.
      if(suite MATCHES "^DISABLED_" OR cases EQUAL 0)
        set_tests_properties("${name}" PROPERTIES DISABLED TRUE)
      endif()
    endforeach()
  endforeach()
endfunction()
