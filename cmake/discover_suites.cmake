# Run after a test executable is built (cmake -P, from zarn_discover_tests
# in cmake/testing.cmake): lists its cases under FILTER and writes CTEST_FILE,
# which registers one CTest test per GoogleTest suite, so a sanitized run
# starts each big executable a few hundred times instead of once per case.
# Cases named in ISOLATE (exact Suite.Case names, ':'-separated; they measure
# their process's peak memory) keep a test of their own.
#   -D EXE=  -D FILTER=  -D PREFIX=  -D ISOLATE=  -D WORKDIR=  -D PROPS_FILE=  -D CTEST_FILE=
cmake_minimum_required(VERSION 3.20)

execute_process(COMMAND "${EXE}" --gtest_list_tests "--gtest_filter=${FILTER}"
  WORKING_DIRECTORY "${WORKDIR}" TIMEOUT 60 OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE "${CTEST_FILE}")
  message(FATAL_ERROR "listing the cases of ${EXE} failed (${rc}):\n${listing}")
endif()
include("${PROPS_FILE}")  # sets props: the tests' properties as key value pairs
string(REPLACE ":" ";" isolate "${ISOLATE}")

# Cases per suite, in the order the executable lists them.
set(suites "")
# gtest's "# GetParam() = ..." comments go first, line by line: a printed
# parameter may hold "[" or ";", which a CMake list would not split on.
string(REGEX REPLACE " *#[^\n]*" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  if(line MATCHES "^ +(.*)$")
    set(case "${CMAKE_MATCH_1}")
    if(NOT DEFINED suite OR case MATCHES "^DISABLED_" OR suite MATCHES "^DISABLED_|/DISABLED_")
      continue()
    endif()
    set(name "${suite}.${case}")
    string(MD5 key "${suite}")
    if(name IN_LIST isolate)
      list(APPEND isolated "${name}")
    else()
      list(APPEND "cases_${key}" "${name}")
    endif()
  elseif(line MATCHES "^(.*)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
  endif()
endforeach()

# Bracket quoting keeps names with any character intact.
set(props_text "")
list(LENGTH props n)
if(n GREATER 0)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET props ${i} key)
    list(GET props ${j} value)
    string(APPEND props_text " [==[${key}]==] [==[${value}]==]")
  endforeach()
endif()

set(out "")
# The full output, not --gtest_brief: when a sanitizer stops the program,
# the last "[ RUN ]" line names the case it stopped in; otherwise gtest's
# summary at the end lists the failed cases.
macro(add_one test_name filter)
  string(APPEND out "add_test([==[${test_name}]==] [==[${EXE}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${test_name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==]${props_text})\n")
endmacro()
list(REMOVE_DUPLICATES suites)
foreach(suite IN LISTS suites)
  string(MD5 key "${suite}")
  if(DEFINED "cases_${key}")
    string(REPLACE ";" ":" filter "${cases_${key}}")
    add_one("${PREFIX}${suite}" "${filter}")
  endif()
endforeach()
foreach(name IN LISTS isolated)
  add_one("${PREFIX}${name}" "${name}")
endforeach()
file(WRITE "${CTEST_FILE}" "${out}")
