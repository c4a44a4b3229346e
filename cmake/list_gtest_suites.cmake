# Run by the build after a test binary links (cmake -P): asks the binary for
# its GoogleTest cases and writes the suites with their number of enabled
# cases to OUTPUT, which the CTest include file of the binary reads (see
# gtest_suite_tests.cmake).
#
#   cmake -D EXECUTABLE=... -D WORKING_DIRECTORY=... -D OUTPUT=... -P list_gtest_suites.cmake
#
# --gtest_list_tests prints each suite on a line of its own ("Suite." or
# "Suite.  # TypeParam = int" for typed tests) and its cases indented below
# it ("  Case" or "  Case/0  # GetParam() = ..." for value-parameterised ones).
cmake_minimum_required(VERSION 3.25)

execute_process(
  COMMAND "${EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIRECTORY}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_errors
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${EXECUTABLE} --gtest_list_tests failed (${result}):\n${listing}${listing_errors}")
endif()

# Parameter values printed after "#" may hold any character; only the names
# before it matter, so lines are cut there before CMake sees them as a list.
string(REGEX REPLACE "#[^\n]*" "" listing "${listing}")
string(REPLACE ";" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")

set(suites)
set(case_counts)
set(suite "")
set(cases 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^  +([^ ]+)")
    # Cases disabled on their own are not run by a suite filter.
    if(suite AND NOT CMAKE_MATCH_1 MATCHES "^DISABLED_")
      math(EXPR cases "${cases} + 1")
    endif()
  elseif(line MATCHES "^([^ ]+)\\. *$")
    if(suite)
      list(APPEND suites "${suite}")
      list(APPEND case_counts ${cases})
    endif()
    set(suite "${CMAKE_MATCH_1}")
    set(cases 0)
  endif()
endforeach()
if(suite)
  list(APPEND suites "${suite}")
  list(APPEND case_counts ${cases})
endif()

set(content "# Written by list_gtest_suites.cmake from ${EXECUTABLE} --gtest_list_tests\n")
string(APPEND content "set(orvane_gtest_suites")
foreach(s IN LISTS suites)
  string(APPEND content " [==[${s}]==]")
endforeach()
string(APPEND content ")\nset(orvane_gtest_suite_cases ${case_counts})\n")
# Rewritten only when the suites change, so CTest's view of a rebuilt binary
# stays as it was when nothing was added or removed.
file(WRITE "${OUTPUT}.new" "${content}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
