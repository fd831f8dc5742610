# Helpers that declare one library, its test binary, its benchmarks and its fuzz
# targets with the project's flags, so each folder's CMakeLists stays a few lines.

set(CORVANE_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Wunused -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 warns about its own coroutine frames and std::expected internals.
  list(APPEND CORVANE_WARNINGS -Wno-maybe-uninitialized -Wno-mismatched-new-delete)
  # In a batched build every source is an included file, so GCC takes a coroutine
  # frame holding a file-local type for a header's type and warns about it.
  if(CMAKE_UNITY_BUILD)
    list(APPEND CORVANE_WARNINGS -Wno-subobject-linkage)
  endif()
endif()
if(CORVANE_WERROR)
  list(APPEND CORVANE_WARNINGS -Werror)
endif()

if(CORVANE_SANITIZE)
  add_compile_options(-fsanitize=${CORVANE_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${CORVANE_SANITIZE})
  if(CORVANE_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
  if(CORVANE_SANITIZE MATCHES "address")
    # The checks' data holds millions of pointers; a position-independent program
    # relocates them all at every start, which cost each test process seconds.
    add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
  endif()
endif()

# Headers most sources include, parsed once rather than once per file: in the
# sanitizer build a test source spends a good part of its compile in them. All
# libraries share one precompiled copy and all test binaries another (a copy per
# target cost much of the build's CPU and disk).
option(CORVANE_PCH "Precompile the common heavy headers" ON)
set(CORVANE_PCH_HEADERS <algorithm> <chrono> <expected> <filesystem> <functional> <map> <memory> <mutex>
    <optional> <string> <string_view> <vector> <asio/awaitable.hpp> <asio/co_spawn.hpp>
    <asio/use_awaitable.hpp> <fmt/format.h> <nlohmann/json.hpp>)
set(CORVANE_TEST_PCH_HEADERS <gmock/gmock.h> <gtest/gtest.h>)
if(CORVANE_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(CORVANE_USE_PCH ON)
endif()

# The two targets that compile the shared headers; called once the packages are found.
function(corvane_pch_hosts)
  if(NOT CORVANE_USE_PCH)
    return()
  endif()
  add_library(corvane_pch_lib OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch_host.cpp)
  target_link_libraries(corvane_pch_lib PRIVATE corvane_options fmt::fmt nlohmann_json::nlohmann_json)
  target_precompile_headers(corvane_pch_lib PRIVATE ${CORVANE_PCH_HEADERS})
  if(CORVANE_TESTS)
    add_library(corvane_pch_tests OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch_host.cpp)
    target_link_libraries(corvane_pch_tests PRIVATE corvane_options fmt::fmt nlohmann_json::nlohmann_json
      GTest::gmock GTest::gtest)
    target_precompile_headers(corvane_pch_tests PRIVATE ${CORVANE_PCH_HEADERS} ${CORVANE_TEST_PCH_HEADERS})
  endif()
endfunction()

# corvane_precompile(TARGET lib|tests [EXTRA <header> ...]): the shared headers of
# that kind, or with EXTRA a copy of the target's own that adds those headers.
function(corvane_precompile target kind)
  if(NOT CORVANE_USE_PCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "EXTRA" ${ARGN})
  if(ARG_EXTRA)
    set(headers ${CORVANE_PCH_HEADERS})
    if(kind STREQUAL "tests")
      list(APPEND headers ${CORVANE_TEST_PCH_HEADERS})
    endif()
    target_precompile_headers(${target} PRIVATE ${headers} ${ARG_EXTRA})
  else()
    target_precompile_headers(${target} REUSE_FROM corvane_pch_${kind})
  endif()
endfunction()

add_library(corvane_options INTERFACE)
target_compile_options(corvane_options INTERFACE ${CORVANE_WARNINGS})
target_compile_definitions(corvane_options INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_include_directories(corvane_options INTERFACE ${CMAKE_SOURCE_DIR}/lib ${CMAKE_SOURCE_DIR})
# -pthread everywhere, not only on the targets whose packages ask for it: the
# shared precompiled headers are valid only where _REENTRANT is set alike.
target_compile_options(corvane_options INTERFACE -pthread)
target_link_libraries(corvane_options INTERFACE Threads::Threads -pthread)

# Sources of a folder: every .cpp below it, except its tests, fuzz targets, program entries (main/) and
# benchmarks, so that adding a file needs no edit of the list.
function(corvane_glob_sources out)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(kept "")
  foreach(f IN LISTS found)
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${f})
    if(NOT rel MATCHES "(^|/)(tests|fuzz|bench|main)/")
      list(APPEND kept ${f})
    endif()
  endforeach()
  set(found ${kept})
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# corvane_library(NAME [SOURCES a.cpp b.cpp] DEPS corvane::rt fmt::fmt [PCH <header> ...])
# Declares the static library corvane_NAME with alias corvane::NAME; without
# SOURCES it takes every .cpp of the folder. PCH adds heavy headers of its own
# to the precompiled ones.
function(corvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PCH" ${ARGN})
  if(NOT ARG_SOURCES)
    corvane_glob_sources(ARG_SOURCES)
  endif()
  if(ARG_SOURCES)
    add_library(corvane_${name} STATIC ${ARG_SOURCES})
    target_link_libraries(corvane_${name} PUBLIC corvane_options ${ARG_DEPS})
    corvane_precompile(corvane_${name} lib EXTRA ${ARG_PCH})
  else()
    add_library(corvane_${name} INTERFACE)
    target_link_libraries(corvane_${name} INTERFACE corvane_options ${ARG_DEPS})
  endif()
  add_library(corvane::${name} ALIAS corvane_${name})
endfunction()

# corvane_test(NAME [SOURCES x_test.cpp] DEPS corvane::x [COST n] [END_TO_END])
# One GoogleTest binary per library (default sources: tests/*.cpp); each suite
# becomes one CTest entry, run in one process. Every test binary gets the shared
# test support. COST, for binaries whose suites take tens of seconds, lets CTest
# start them before the quick ones, so that a fresh run does not end on one of them.
# Binaries without END_TO_END make the target unit_tests, the quick tier's build.
function(corvane_test name)
  if(NOT CORVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "END_TO_END" "COST" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  endif()
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${name}_tests ${ARG_SOURCES})
  set_target_properties(${name}_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name}_tests PRIVATE corvane_options ${ARG_DEPS} corvane::testing GTest::gmock
    GTest::gtest_main)
  corvane_precompile(${name}_tests tests)
  # Tests find fixtures and the built programs through these.
  target_compile_definitions(${name}_tests PRIVATE CORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    CORVANE_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT ARG_COST)
    set(ARG_COST 0)
  endif()
  corvane_register_suites(${name}_tests ${name} ${ARG_COST})
  if(NOT ARG_END_TO_END)
    set_property(GLOBAL APPEND PROPERTY CORVANE_UNIT_TESTS ${name}_tests)
  endif()
endfunction()

# unit_tests: every test binary but the end-to-end ones, after every folder has
# declared its own.
function(corvane_unit_tests_target)
  get_property(binaries GLOBAL PROPERTY CORVANE_UNIT_TESTS)
  if(binaries)
    add_custom_target(unit_tests)
    add_dependencies(unit_tests ${binaries})
  endif()
endfunction()

# Lists the binary's tests after each link and registers its suites with CTest.
# A whole suite may run a few minutes on a loaded two-core machine; a hang still
# ends well inside the run.
function(corvane_register_suites target label cost)
  set(listing ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D TEST_BINARY=$<TARGET_FILE:${target}> -D LABEL=${label}
      -D WORKDIR=${CMAKE_CURRENT_BINARY_DIR} -D TIMEOUT=900 -D COST=${cost}
      -D OUT=${listing} -P ${CMAKE_SOURCE_DIR}/cmake/gtest_suites.cmake
    BYPRODUCTS ${listing}
    VERBATIM)
  set(include ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  file(WRITE ${include} "if(EXISTS [==[${listing}]==])\n  include([==[${listing}]==])\nelse()\n"
    "  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
endfunction()

# corvane_bench(NAME SOURCES x_bench.cpp DEPS corvane::x)
function(corvane_bench name)
  if(NOT CORVANE_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${ARG_SOURCES})
  set_target_properties(bench_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_link_libraries(bench_${name} PRIVATE corvane_options ${ARG_DEPS} benchmark::benchmark)
endfunction()

# corvane_fuzz(NAME SOURCES x_fuzz.cpp DEPS corvane::x CORPUS dir)
# A libFuzzer target fuzz_NAME; the seed corpus folder is recorded so that the
# test run can replay it.
function(corvane_fuzz name)
  if(NOT CORVANE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz_${name} ${ARG_SOURCES})
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_${name} PRIVATE corvane_options ${ARG_DEPS})
  file(APPEND ${CMAKE_BINARY_DIR}/fuzzers.txt "fuzz_${name} ${ARG_CORPUS}\n")
endfunction()
