# Helpers every module uses.
#
#   orvane_library(orvane_pkg_http SOURCES a.cpp b.cpp DEPS orvane_pkg_base dep::boost)
#   orvane_test(pkg_http_test [GROUP pkg_tests] SOURCES server_test.cpp DEPS orvane_pkg_http
#               [FIXTURES databases] [WHOLE] [NO_UNITY] [LABELS slow] [NEEDS servers])
#   orvane_executable(orvane SOURCES main.cpp DEPS ...)
#
# orvane_test registers each GoogleTest suite of the binary as one CTest
# test named after the suite (`ctest -R FolderAuthz`), which runs the suite's
# cases in one process; the build lists the suites when the binary links.
# One case alone: the binary with --gtest_filter=Suite.Case. WHOLE registers
# the binary as one test, for suites whose cases share expensive set-up.
# SHARDS Suite=N splits a long suite into N tests (see
# gtest_suite_tests.cmake). FIXTURES names CTest fixtures the tests need (see
# test/fixtures: databases, ...). TIMEOUT is the limit of one case (of the
# whole binary with WHOLE). Tests run from the repository root, so relative
# paths such as ./locales work.

# Libraries compile as unity builds in the Check build: their sources share
# most headers and instantiate the same templates, so a batch parses and
# emits them once (a batch of 32 costs about a quarter less than two of 16,
# which cost 15-35% less than four of eight). Names at file scope, in
# anonymous namespaces too, must therefore be distinct within a library.
# -DORVANE_UNITY_BUILD=OFF compiles every file on its own.
set(ORVANE_UNITY_BUILD "" CACHE STRING "ON or OFF: compile each library in batches of sources; empty: ON in the Check build")
if(ORVANE_UNITY_BUILD STREQUAL "")
  if(CMAKE_BUILD_TYPE STREQUAL "Check")
    set(ORVANE_UNITY_BUILD ON)
  else()
    set(ORVANE_UNITY_BUILD OFF)
  endif()
endif()

# Libraries whose files repeat file-scope names compile file by file.
set(ORVANE_NO_UNITY_LIBRARIES orvane_pkg_jwt orvane_infra_utils)

set(ORVANE_LIBRARY_UNITY_BATCH 32 CACHE STRING "sources per unity batch of a library in the Check build")

function(orvane_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  if(ORVANE_UNITY_BUILD AND NOT name IN_LIST ORVANE_NO_UNITY_LIBRARIES)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ORVANE_LIBRARY_UNITY_BATCH})
  endif()
endfunction()

function(orvane_executable name)
  cmake_parse_arguments(A "" "OUTPUT_NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  if(A_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

# Test code itself needs no optimisation: in the Check build its own files
# compile at -O0 (a fifth less compile time than -O1); the libraries under
# test keep the build type's optimisation.
function(orvane_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Check>:-O0>)
endfunction()

# Where the scripts the tests' registration runs live.
set(ORVANE_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# A test executable of several files compiles as a unity build in the Check
# build as well: test files of one directory include the same heavy headers
# (gRPC, protobuf, GoogleTest, the test frames) and instantiate the same
# templates, so a batch parses and emits them once. Their file-scope names,
# in anonymous namespaces too, must be distinct within a batch; NO_UNITY
# compiles an executable file by file. A batch of 16 costs 17-39% less than
# two of eight.
set(ORVANE_TEST_UNITY_BATCH 16 CACHE STRING "test files per unity batch of a test executable in the Check build")
# Seconds one case of a test may take unless its orvane_test says TIMEOUT.
set(ORVANE_TEST_TIMEOUT 300)

# The test servers of this build tree (PostgreSQL, MariaDB, the LDAP
# directory): ports and directories derived from the build tree's path, so
# that test runs of different checkouts on one machine neither meet on a
# port nor count or stop each other's servers. Set when CMake runs,
# ORVANE_TEST_PG_PORT, ORVANE_TEST_MYSQL_PORT, ORVANE_TEST_LDAP_PORT,
# ORVANE_TEST_DB_DIR and ORVANE_TEST_LDAP_DIR win (the same names the fixture
# scripts and test helpers read; a run outside CTest keeps their defaults).
# Three ports per tree from 20000 up, below the kernel's ephemeral range.
string(SHA256 orvane_tree_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${orvane_tree_hash}" 0 8 orvane_tree_tag)
string(SUBSTRING "${orvane_tree_hash}" 0 4 orvane_tree_hex)
math(EXPR orvane_tree_slot "0x${orvane_tree_hex} % 3000")
math(EXPR orvane_tree_port "20000 + ${orvane_tree_slot} * 3")
set(ORVANE_TEST_SERVER_ENV "")
foreach(pair "ORVANE_TEST_PG_PORT=0" "ORVANE_TEST_MYSQL_PORT=1" "ORVANE_TEST_LDAP_PORT=2")
  string(REPLACE "=" ";" kv "${pair}")
  list(GET kv 0 var)
  list(GET kv 1 offset)
  if(DEFINED ENV{${var}})
    list(APPEND ORVANE_TEST_SERVER_ENV "${var}=$ENV{${var}}")
  else()
    math(EXPR port "${orvane_tree_port} + ${offset}")
    list(APPEND ORVANE_TEST_SERVER_ENV "${var}=${port}")
  endif()
endforeach()
foreach(pair "ORVANE_TEST_DB_DIR=/tmp/orvane-test-db" "ORVANE_TEST_LDAP_DIR=/tmp/orvane-test-ldap")
  string(REPLACE "=" ";" kv "${pair}")
  list(GET kv 0 var)
  list(GET kv 1 base)
  if(DEFINED ENV{${var}})
    list(APPEND ORVANE_TEST_SERVER_ENV "${var}=$ENV{${var}}")
  else()
    list(APPEND ORVANE_TEST_SERVER_ENV "${var}=${base}-${orvane_tree_tag}")
  endif()
endforeach()

# GROUP g puts the files into test executable g instead of an executable of
# their own: small test executables of different modules parse the same heavy
# headers and each pays a link, so files of many modules share one, made
# once every module is read (orvane_make_test_groups). The files stay where
# they are; the group takes the union of the members' DEPS, LABELS, SHARDS and
# NEEDS and the longest TIMEOUT. Members of a group need the same FIXTURES,
# and their file-scope names must be distinct across the whole group (batches
# are cut by position, so any two members can meet in one). NEEDS names
# targets that must be built before the tests run (servers they start).
function(orvane_test name)
  cmake_parse_arguments(A "WHOLE;NO_UNITY" "TIMEOUT;GROUP" "SOURCES;DEPS;FIXTURES;LABELS;SHARDS;NEEDS" ${ARGN})
  if(A_GROUP)
    if(A_WHOLE OR A_NO_UNITY)
      message(FATAL_ERROR "test ${name}: WHOLE and NO_UNITY executables cannot join group ${A_GROUP}")
    endif()
    orvane_join_test_group(${A_GROUP} ${name} "${A_SOURCES}" "${A_DEPS}" "${A_FIXTURES}"
      "${A_LABELS}" "${A_SHARDS}" "${A_NEEDS}" "${A_TIMEOUT}")
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  if(A_NEEDS)
    add_dependencies(${name} ${A_NEEDS})
  endif()
  orvane_test_code(${name})
  list(LENGTH A_SOURCES source_count)
  if(ORVANE_UNITY_BUILD AND source_count GREATER 1 AND NOT A_NO_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ORVANE_TEST_UNITY_BATCH})
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT ${ORVANE_TEST_TIMEOUT})
  endif()
  set(env "ORVANE_BIN_DIR=${CMAKE_BINARY_DIR}/bin" "ORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}" ${ORVANE_TEST_SERVER_ENV})
  if(A_WHOLE)
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT})
    set_property(TEST ${name} PROPERTY ENVIRONMENT ${env})
    if(A_FIXTURES)
      set_property(TEST ${name} PROPERTY FIXTURES_REQUIRED ${A_FIXTURES})
    endif()
    if(A_LABELS)
      set_property(TEST ${name} PROPERTY LABELS ${A_LABELS})
    endif()
  else()
    # The include file is read by CTest whenever it runs; it registers the
    # suites the build listed in ${list_file} (see gtest_suite_tests.cmake).
    set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_gtest_suites.cmake)
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -D EXECUTABLE=$<TARGET_FILE:${name}> -D WORKING_DIRECTORY=${CMAKE_SOURCE_DIR}
              -D OUTPUT=${list_file} -P ${ORVANE_CMAKE_DIR}/list_gtest_suites.cmake
      BYPRODUCTS ${list_file}
      VERBATIM)
    set(args TARGET ${name} EXECUTABLE ${CMAKE_BINARY_DIR}/tests/${name} LIST_FILE ${list_file}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} TIMEOUT ${A_TIMEOUT}
      ENVIRONMENT "ORVANE_BIN_DIR=${CMAKE_BINARY_DIR}/bin" ${ORVANE_TEST_SERVER_ENV})
    foreach(key FIXTURES LABELS SHARDS)
      if(A_${key})
        list(APPEND args ${key} ${A_${key}})
      endif()
    endforeach()
    set(call "orvane_add_gtest_suite_tests(")
    foreach(arg IN LISTS args)
      string(APPEND call " [==[${arg}]==]")
    endforeach()
    set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_ctest_include.cmake)
    file(WRITE ${include_file} "include([==[${ORVANE_CMAKE_DIR}/gtest_suite_tests.cmake]==])\n${call})\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
  endif()
endfunction()

function(orvane_join_test_group group member sources deps fixtures labels shards needs timeout)
  set(p ORVANE_TEST_GROUP_${group})
  get_property(groups GLOBAL PROPERTY ORVANE_TEST_GROUPS)
  if(NOT group IN_LIST groups)
    set_property(GLOBAL APPEND PROPERTY ORVANE_TEST_GROUPS ${group})
    set_property(GLOBAL PROPERTY ${p}_FIXTURES "${fixtures}")
    set_property(GLOBAL PROPERTY ${p}_TIMEOUT 0)
  endif()
  get_property(group_fixtures GLOBAL PROPERTY ${p}_FIXTURES)
  if(NOT "${group_fixtures}" STREQUAL "${fixtures}")
    message(FATAL_ERROR "test ${member}: FIXTURES '${fixtures}' differ from group ${group}'s '${group_fixtures}'")
  endif()
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    set_property(GLOBAL APPEND PROPERTY ${p}_SOURCES ${source})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY ${p}_DEPS ${deps})
  set_property(GLOBAL APPEND PROPERTY ${p}_LABELS ${labels})
  set_property(GLOBAL APPEND PROPERTY ${p}_SHARDS ${shards})
  set_property(GLOBAL APPEND PROPERTY ${p}_NEEDS ${needs})
  if(NOT timeout)
    set(timeout ${ORVANE_TEST_TIMEOUT})
  endif()
  get_property(group_timeout GLOBAL PROPERTY ${p}_TIMEOUT)
  if(timeout GREATER group_timeout)
    set_property(GLOBAL PROPERTY ${p}_TIMEOUT ${timeout})
  endif()
endfunction()

# Makes the executable of every test group; called once all modules are read.
function(orvane_make_test_groups)
  get_property(groups GLOBAL PROPERTY ORVANE_TEST_GROUPS)
  foreach(group IN LISTS groups)
    set(p ORVANE_TEST_GROUP_${group})
    set(args)
    foreach(key SOURCES DEPS FIXTURES LABELS SHARDS NEEDS)
      get_property(values GLOBAL PROPERTY ${p}_${key})
      list(REMOVE_DUPLICATES values)
      if(values)
        list(APPEND args ${key} ${values})
      endif()
    endforeach()
    get_property(timeout GLOBAL PROPERTY ${p}_TIMEOUT)
    orvane_test(${group} ${args} TIMEOUT ${timeout})
  endforeach()
endfunction()

function(orvane_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# Compiles .proto files into a library. By default paths are relative to the
# repository root, which is the proto import root, so imports read
# `import "api/protogen/v1alpha1/user/user.proto";` and generated headers are
# included as "api/protogen/v1alpha1/user/user.pb.h". With ROOT, the files are
# named relative to that directory (itself relative to the repository root),
# which is added to the import path: a ROOT of api/otlp/proto lets
# "opentelemetry/proto/trace/v1/trace.proto" be imported and included under
# that name. IMPORT_ROOTS adds further import directories.
#   orvane_proto(orvane_api_user PROTOS api/protogen/v1alpha1/user/user.proto
#                DEPS orvane_api_google [GRPC])
function(orvane_proto name)
  cmake_parse_arguments(A "GRPC" "ROOT" "PROTOS;DEPS;IMPORT_ROOTS" ${ARGN})
  set(includes)
  if(A_ROOT)
    list(APPEND includes -I ${CMAKE_SOURCE_DIR}/${A_ROOT})
  endif()
  foreach(root IN LISTS A_IMPORT_ROOTS)
    list(APPEND includes -I ${CMAKE_SOURCE_DIR}/${root})
  endforeach()
  list(APPEND includes -I ${CMAKE_SOURCE_DIR} -I /usr/include)
  set(srcs)
  foreach(proto IN LISTS A_PROTOS)
    if(A_ROOT)
      set(abs ${CMAKE_SOURCE_DIR}/${A_ROOT}/${proto})
    else()
      set(abs ${CMAKE_SOURCE_DIR}/${proto})
    endif()
    string(REGEX REPLACE "\\.proto$" "" base ${proto})
    set(outs ${CMAKE_BINARY_DIR}/${base}.pb.cc ${CMAKE_BINARY_DIR}/${base}.pb.h)
    set(args --cpp_out=${CMAKE_BINARY_DIR})
    if(A_GRPC)
      list(APPEND outs ${CMAKE_BINARY_DIR}/${base}.grpc.pb.cc ${CMAKE_BINARY_DIR}/${base}.grpc.pb.h)
      list(APPEND args --grpc_out=${CMAKE_BINARY_DIR} --plugin=protoc-gen-grpc=${ORVANE_GRPC_CPP_PLUGIN})
    endif()
    add_custom_command(
      OUTPUT ${outs}
      COMMAND ${ORVANE_PROTOC} ${includes} ${args} ${abs}
      DEPENDS ${abs} protobuf::protoc
      COMMENT "protoc ${proto}"
      VERBATIM)
    list(APPEND srcs ${outs})
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC ${A_DEPS} dep::protobuf)
  if(A_GRPC)
    target_link_libraries(${name} PUBLIC dep::grpc)
  endif()
  # Generated message code is large and flat: optimising it is most of its
  # compile time, so the Check build compiles it at -O0 (about 40% less).
  # The protobuf runtime it calls keeps its own optimisation.
  target_compile_options(${name} PRIVATE -w $<$<CONFIG:Check>:-O0>)
  # A message file and its service file include the same headers: one unit
  # for both. (Message files of different protos cannot share one: each
  # defines the same file-level static tables.)
  if(ORVANE_UNITY_BUILD AND A_GRPC)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    foreach(proto IN LISTS A_PROTOS)
      string(REGEX REPLACE "\\.proto$" "" base ${proto})
      string(MAKE_C_IDENTIFIER "${base}" group)
      set_source_files_properties(${CMAKE_BINARY_DIR}/${base}.pb.cc ${CMAKE_BINARY_DIR}/${base}.grpc.pb.cc
        PROPERTIES UNITY_GROUP ${group})
    endforeach()
  endif()
endfunction()

# A descriptor set of .proto files (named relative to the repository root),
# with their imports and their comments (source information), for tools that
# read schemas through protobuf's descriptor API.
#   orvane_proto_descriptor_set(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/api.desc
#                               PROTOS api/protogen/v1alpha1/user/user.proto ...
#                               IMPORT_ROOTS api/google/proto)
function(orvane_proto_descriptor_set)
  cmake_parse_arguments(A "" "OUTPUT" "PROTOS;IMPORT_ROOTS" ${ARGN})
  set(includes -I ${CMAKE_SOURCE_DIR})
  foreach(root IN LISTS A_IMPORT_ROOTS)
    list(APPEND includes -I ${CMAKE_SOURCE_DIR}/${root})
  endforeach()
  list(APPEND includes -I /usr/include)
  set(abs)
  foreach(proto IN LISTS A_PROTOS)
    list(APPEND abs ${CMAKE_SOURCE_DIR}/${proto})
  endforeach()
  add_custom_command(
    OUTPUT ${A_OUTPUT}
    COMMAND ${ORVANE_PROTOC} ${includes} --include_imports --include_source_info --descriptor_set_out=${A_OUTPUT} ${A_PROTOS}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    DEPENDS ${abs} protobuf::protoc
    COMMENT "protoc descriptor set ${A_OUTPUT}"
    VERBATIM)
endfunction()
