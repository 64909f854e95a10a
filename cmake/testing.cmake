# What every test executable of the project shares, so that CI builds each
# header once and a new suite needs a line or two (tests/CMakeLists.txt says
# how to use it):
#   zarn_test_executable(NAME SOURCES... [LIBS targets...] [NO_DISCOVER])
#   zarn_discover_tests(NAME [PREFIX text] [EXCLUDE gtest-patterns] [TEST_LIST var] [PROPERTIES ...])
#   zarn_fuzz_replays(PREFIX DIR LIBS targets... [INCLUDES dirs...])   (PREFIX may be "")
# Included from the top level before any suite, with ZARN_WARNINGS set.
include(GoogleTest)

# Test code is compiled at -O1, in every build: its running time is spent
# in the libraries, which keep their own level, while optimising the test
# bodies at -O2/-O3 took about 40% of each test file's compile.
set(ZARN_TEST_OPTIONS ${ZARN_WARNINGS} -O1)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports std::string copies inlined from the precompiled header as
  # out of bounds (a known false positive when optimising); the libraries
  # keep the warnings.
  list(APPEND ZARN_TEST_OPTIONS -Wno-array-bounds -Wno-stringop-overflow -Wno-restrict -Wno-maybe-uninitialized)
endif()

# Test programs are linked at a fixed address (not position-independent):
# CTest starts one process per case, and a position-independent sanitized
# zarn_tests spent about half of each start and exit (0.9 CPU s, 0.5 without)
# applying its relocations, several minutes of CPU per run of the suite.
if(NOT APPLE AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  set(ZARN_TEST_LINK_OPTIONS -no-pie)
endif()

# One precompiled header for every GoogleTest executable: gtest and the
# standard headers nearly every suite includes. Its target only owns it.
file(WRITE ${CMAKE_BINARY_DIR}/zarn_test_pch.cpp "// owns the tests' precompiled header\n")
add_library(zarn_test_pch OBJECT ${CMAKE_BINARY_DIR}/zarn_test_pch.cpp)
target_compile_options(zarn_test_pch PRIVATE ${ZARN_TEST_OPTIONS})
target_link_libraries(zarn_test_pch PRIVATE GTest::gtest)
target_precompile_headers(zarn_test_pch PRIVATE <gtest/gtest.h> <algorithm> <cstdint> <cstring> <functional>
  <memory> <string> <vector>)

# The fuzz replays' own, smaller one: they do not include gtest.
file(WRITE ${CMAKE_BINARY_DIR}/zarn_replay_pch.cpp "// owns the fuzz replays' precompiled header\n")
add_library(zarn_replay_pch OBJECT ${CMAKE_BINARY_DIR}/zarn_replay_pch.cpp)
target_compile_options(zarn_replay_pch PRIVATE ${ZARN_TEST_OPTIONS})
target_precompile_headers(zarn_replay_pch PRIVATE <algorithm> <cstdint> <cstdlib> <cstring> <memory> <string>
  <vector>)

# The replay driver of every fuzz target, compiled once.
add_library(zarn_replay_main OBJECT ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
target_compile_options(zarn_replay_main PRIVATE ${ZARN_TEST_OPTIONS})

# tests/support.h's fixtures, compiled once for the codec's and the store's
# suites (LIBS zarn_test_support).
add_library(zarn_test_support STATIC ${PROJECT_SOURCE_DIR}/tests/support.cpp)
target_include_directories(zarn_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_compile_options(zarn_test_support PRIVATE ${ZARN_TEST_OPTIONS})
target_link_libraries(zarn_test_support PUBLIC zarn_static GTest::gtest)
target_precompile_headers(zarn_test_support REUSE_FROM zarn_test_pch)

# A GoogleTest executable: tests/ on its include path (support.h), the
# shared precompiled header and warnings, gtest_main, and its cases
# discovered as CTest tests unless NO_DISCOVER.
#
# With ZARN_TEST_OBJECTS_FROM (a Release tree of the same sources, already
# built) the suites are not compiled again: their object files are linked
# with this tree's libraries. scripts/test's sanitized run does this, since
# compiling the test code with the sanitizers took nearly half of CI. The
# libraries, the fuzz replays and tests/support.cpp are still compiled here
# with the sanitizers, and the sanitizer's allocator serves the whole
# program, so the callers' buffers are checked too. The linker keeps the
# first out-of-line copy it sees of a header function (a template, an
# inline function) that several objects hold: the project's static
# libraries are therefore linked whole ahead of the test objects
# (_zarn_libraries_first), so the library's instrumented copy is the one
# the library and the tests call. Not instrumented: the test bodies, and
# what they inlined. Test code asks zarn::test::kSanitized when it runs,
# not when it is compiled.
set(ZARN_TEST_OBJECTS_FROM "" CACHE PATH "Build tree whose compiled test objects the test executables link")

function(zarn_test_executable name)
  cmake_parse_arguments(PARSE_ARGV 1 T "NO_DISCOVER" "" "LIBS")
  if(ZARN_TEST_OBJECTS_FROM)
    # CMake's own layout of object files: <binary dir>/CMakeFiles/<target>.dir/<source relative to the source dir>.o
    file(RELATIVE_PATH bin_rel ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR})
    set(objects)
    foreach(src IN LISTS T_UNPARSED_ARGUMENTS)
      if(NOT src MATCHES "\\.(cpp|cc|c)$")
        continue()
      endif()
      get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${abs})
      string(REPLACE "../" "__/" rel "${rel}")
      set(obj ${ZARN_TEST_OBJECTS_FROM}/${bin_rel}/CMakeFiles/${name}.dir/${rel}${CMAKE_CXX_OUTPUT_EXTENSION})
      if(NOT EXISTS ${obj})
        message(FATAL_ERROR "ZARN_TEST_OBJECTS_FROM: ${obj} is missing (build the Release tree first)")
      endif()
      list(APPEND objects ${obj})
    endforeach()
    set_source_files_properties(${objects} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
    add_executable(${name} ${objects})
    # When every directory is read, since the engines' libraries come later
    # (a deferred call reads its variables when it runs: `name` goes in now).
    cmake_language(EVAL CODE
      "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL _zarn_libraries_first [[${name}]])")
  else()
    add_executable(${name} ${T_UNPARSED_ARGUMENTS})
    target_precompile_headers(${name} REUSE_FROM zarn_test_pch)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${ZARN_TEST_OPTIONS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_link_options(${name} PRIVATE ${ZARN_TEST_LINK_OPTIONS})
  if(NOT T_NO_DISCOVER)
    zarn_discover_tests(${name})
  endif()
endfunction()

# The project's static libraries that `name` links, with those they link,
# given whole to the linker before its objects (ZARN_TEST_OBJECTS_FROM).
# Their members are then defined before the test objects are read, and the
# libraries that follow on the link line add nothing twice.
function(_zarn_libraries_first name)
  get_target_property(todo ${name} LINK_LIBRARIES)
  set(archives)
  while(todo)
    list(POP_FRONT todo lib)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
    if(NOT TARGET ${lib} OR lib IN_LIST archives)
      continue()
    endif()
    get_target_property(type ${lib} TYPE)
    get_target_property(imported ${lib} IMPORTED)
    if(NOT type STREQUAL "STATIC_LIBRARY" OR imported)
      continue()
    endif()
    list(APPEND archives ${lib})
    get_target_property(deps ${lib} INTERFACE_LINK_LIBRARIES)
    if(deps)
      list(APPEND todo ${deps})
    endif()
  endwhile()
  set(files)
  foreach(lib IN LISTS archives)
    list(APPEND files $<TARGET_FILE:${lib}>)
  endforeach()
  if(files)
    target_link_options(${name} PRIVATE LINKER:--whole-archive ${files} LINKER:--no-whole-archive)
  endif()
endfunction()

# The cases of a GoogleTest executable as CTest tests. A suite whose name
# ends in "Long" (TEST(ReflateZlibLong, ...)) belongs to the long set: its
# cases carry the label "long", which scripts/test leaves out unless --long.
# EXCLUDE takes gtest patterns (a:b) left out of this discovery, ONLY the
# patterns it keeps to; PREFIX goes before every CTest name (suites of other
# libraries may reuse a case name).
#
# With ZARN_TEST_PER_SUITE (the default of the sanitized build) each suite is
# one CTest test (cmake/discover_suites.cmake) instead of one per case: a
# sanitized executable's start and exit cost about half a CPU second, several
# minutes over the whole run. The Release build keeps a test per case, whose
# times (CTestCostData.txt) show where the time goes. ISOLATE names cases
# (Suite.Case, ':'-separated) that keep a test of their own there: those that
# read their own process's peak memory, which an earlier case of the suite
# would have raised. (test::peak_rss_growth measures in a child of its own
# and needs no entry.)
function(zarn_discover_tests name)
  cmake_parse_arguments(PARSE_ARGV 1 D "" "PREFIX;EXCLUDE;ONLY;ISOLATE;TEST_LIST" "PROPERTIES")
  set(skip "*Long.*")
  if(D_EXCLUDE)
    set(skip "${skip}:${D_EXCLUDE}")
  endif()
  set(keep "*")
  if(D_ONLY)
    set(keep "${D_ONLY}")
  endif()
  if(NOT D_TEST_LIST)
    set(D_TEST_LIST ${name}_TESTS)
  endif()
  if(NOT ZARN_TEST_PER_SUITE)
    gtest_discover_tests(${name} TEST_FILTER "${keep}-${skip}" TEST_LIST ${D_TEST_LIST} NO_PRETTY_VALUES
      TEST_PREFIX "${D_PREFIX}" DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 900 ${D_PROPERTIES})
    if(NOT D_ONLY)
      gtest_discover_tests(${name} TEST_FILTER "*Long.*" TEST_LIST ${D_TEST_LIST}_long NO_PRETTY_VALUES
        TEST_PREFIX "${D_PREFIX}" DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 7200 LABELS long ${D_PROPERTIES})
    endif()
    return()
  endif()
  # A suite runs its cases one after another: it gets the time of several.
  _zarn_discover_suites(${name} "${D_TEST_LIST}" "${keep}-${skip}" "${D_PREFIX}" "${D_ISOLATE}"
    TIMEOUT 1800 ${D_PROPERTIES})
  if(NOT D_ONLY)
    _zarn_discover_suites(${name} "${D_TEST_LIST}_long" "*Long.*" "${D_PREFIX}" "${D_ISOLATE}"
      TIMEOUT 7200 LABELS long ${D_PROPERTIES})
  endif()
endfunction()

# One discovery of zarn_discover_tests in ZARN_TEST_PER_SUITE mode: the list
# is made after each build of the executable, as gtest_discover_tests does.
function(_zarn_discover_suites name tag filter prefix isolate)
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${tag})
  string(REPLACE ";" "]==] [==[" props "${ARGN}")
  file(WRITE ${base}_props.cmake "set(props [==[${props}]==])\n")
  add_custom_command(TARGET ${name} POST_BUILD
    BYPRODUCTS ${base}_suites.cmake
    COMMAND ${CMAKE_COMMAND} -D EXE=$<TARGET_FILE:${name}> -D "FILTER=${filter}" -D "PREFIX=${prefix}"
      -D "ISOLATE=${isolate}" -D WORKDIR=${CMAKE_CURRENT_BINARY_DIR} -D PROPS_FILE=${base}_props.cmake
      -D CTEST_FILE=${base}_suites.cmake -P ${PROJECT_SOURCE_DIR}/cmake/discover_suites.cmake
    VERBATIM)
  file(WRITE ${base}_include.cmake
    "if(EXISTS \"${base}_suites.cmake\")\n  include(\"${base}_suites.cmake\")\n"
    "else()\n  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
endfunction()

# Each DIR/fuzz_<name>.cpp defines LLVMFuzzerTestOneInput. In every build it
# is linked with the replay driver as replay_<PREFIX><name> and its seed
# corpus DIR/corpus/<name>/ runs as the test fuzz_replay_<PREFIX><name>; with
# ZARN_FUZZ (clang) it is also the libFuzzer binary fuzz_<PREFIX><name>.
function(zarn_fuzz_replays prefix dir)
  cmake_parse_arguments(PARSE_ARGV 2 F "" "" "LIBS;INCLUDES")
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/fuzz_*.cpp)
  foreach(src IN LISTS sources)
    get_filename_component(stem ${src} NAME_WE)
    string(REGEX REPLACE "^fuzz_" "" name ${stem})
    set(target replay_${prefix}${name})
    add_executable(${target} ${src} $<TARGET_OBJECTS:zarn_replay_main>)
    target_include_directories(${target} PRIVATE ${F_INCLUDES})
    target_compile_options(${target} PRIVATE ${ZARN_TEST_OPTIONS})
    target_link_libraries(${target} PRIVATE ${F_LIBS})
    target_link_options(${target} PRIVATE ${ZARN_TEST_LINK_OPTIONS})
    target_precompile_headers(${target} REUSE_FROM zarn_replay_pch)
    add_test(NAME fuzz_replay_${prefix}${name} COMMAND ${target} ${dir}/corpus/${name})
    if(ZARN_FUZZ)
      add_executable(fuzz_${prefix}${name} ${src})
      target_include_directories(fuzz_${prefix}${name} PRIVATE ${F_INCLUDES})
      target_compile_options(fuzz_${prefix}${name} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_options(fuzz_${prefix}${name} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_libraries(fuzz_${prefix}${name} PRIVATE ${F_LIBS})
    endif()
  endforeach()
endfunction()
