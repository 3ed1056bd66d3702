# Helpers every package uses, so each package's CMakeLists stays short.

# oriel_package(NAME SOURCES ... DEPS ...): the package's static library with its public
# include/ folder and private src/ folder.
function(oriel_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${P_SOURCES})
  target_include_directories(${name}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${P_DEPS} PRIVATE ${P_PRIVATE_DEPS})
endfunction()

# The test programs' one precompiled header, built once by target oriel_test_pch (made with
# the first test program, in oriel_core) and reused by every test program: GoogleTest, Asio
# and fmt, which every test source parses (about 6 s each in the test build). Each header
# added costs every test source its share of loading the larger file (JSON and the
# toolkit's errors cost the suites that do not use them more than they saved the rest).
function(oriel_test_pch)
  if(TARGET oriel_test_pch)
    return()
  endif()
  add_library(oriel_test_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch/test_pch.cpp)
  # Compiled as the test programs are (position-independent executable code, not a
  # library's), or the compiler refuses the header for them.
  set_target_properties(oriel_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(oriel_test_pch PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
  target_link_libraries(oriel_test_pch PRIVATE oriel_core GTest::gtest GTest::gmock)
  target_precompile_headers(oriel_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
    <boost/asio/io_context.hpp> <fmt/format.h> <oriel_core/text/format_instances.hpp>)
endfunction()

# oriel_tests(NAME SOURCES ... DEPS ...): one GoogleTest executable per package,
# registered with CTest as ORIEL_TEST_SHARDS shards (GoogleTest's own sharding: shard K runs
# every case whose index is K modulo the count). A sanitizer process start costs more than
# most cases, so cases share processes; run one case with the program's --gtest_filter.
function(oriel_tests name)
  if(NOT ORIEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # oriel_core too: the shared precompiled header is valid only with the definitions it was
  # built with (Asio's and fmt's, which come with the toolkit).
  target_link_libraries(${name} PRIVATE ${T_DEPS} oriel_core GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${ORIEL_UBSAN_LIGHT})
  oriel_test_pch()
  target_precompile_headers(${name} REUSE_FROM oriel_test_pch)
  math(EXPR last "${ORIEL_TEST_SHARDS} - 1")
  foreach(shard RANGE 0 ${last})
    add_test(NAME ${name}.${shard} COMMAND ${name} --gtest_brief=1)
    set_tests_properties(${name}.${shard} PROPERTIES TIMEOUT 900
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${ORIEL_TEST_SHARDS};GTEST_SHARD_INDEX=${shard}")
  endforeach()
endfunction()

# oriel_bench(NAME SOURCES ... DEPS ...): a Google Benchmark program, built only when asked.
function(oriel_bench name)
  if(NOT ORIEL_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS} oriel_core benchmark::benchmark benchmark::benchmark_main)
  # bench_run.hpp: the smoke run's short forms (scripts/bench --smoke).
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/bench)
  # In unity batches like every other target: CI builds them (scripts/bench --smoke).
  oriel_bench_pch()
  target_precompile_headers(${name} REUSE_FROM oriel_bench_pch)
endfunction()

# The benchmark programs' one precompiled header (Google Benchmark, Asio and fmt), built
# once by target oriel_bench_pch and reused by every benchmark program, as the test
# programs share theirs.
function(oriel_bench_pch)
  if(TARGET oriel_bench_pch)
    return()
  endif()
  add_library(oriel_bench_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch/bench_pch.cpp)
  set_target_properties(oriel_bench_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(oriel_bench_pch PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
  target_link_libraries(oriel_bench_pch PRIVATE oriel_core benchmark::benchmark)
  target_precompile_headers(oriel_bench_pch PRIVATE
    <benchmark/benchmark.h> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
    <boost/asio/io_context.hpp> <fmt/format.h> <oriel_core/text/format_instances.hpp>)
endfunction()

# oriel_fuzz(NAME SOURCES ... DEPS ... [INCLUDES ...] [CORPUS DIR]): a libFuzzer target in the fuzz build
# (clang). Its seed corpus is committed in DIR (default: fuzz/corpus/NAME beside the
# package's CMakeLists). The test build makes NAME_replay instead, the same entry point
# behind a main that feeds it every file of the corpus, and CTest runs it, so a target
# keeps compiling and every committed input stays a regression case.
function(oriel_fuzz name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;DEPS;INCLUDES" ${ARGN})
  if(NOT F_CORPUS)
    set(F_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
  endif()
  if(ORIEL_BUILD_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address)
    target_link_libraries(${name} PRIVATE ${F_DEPS})
    target_include_directories(${name} PRIVATE ${F_INCLUDES})
    # scripts/fuzz reads the seed folder from here.
    file(WRITE ${CMAKE_BINARY_DIR}/fuzz-seeds/${name} ${F_CORPUS})
  elseif(ORIEL_BUILD_TESTS)
    add_executable(${name}_replay ${F_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/fuzz/replay_main.cpp)
    # Apart: the replay's main looks for the target's optional initialiser as a weak symbol.
    set_target_properties(${name}_replay PROPERTIES UNITY_BUILD OFF)
    target_link_libraries(${name}_replay PRIVATE ${F_DEPS})
    target_include_directories(${name}_replay PRIVATE ${F_INCLUDES})
    add_test(NAME ${name}_replay COMMAND ${name}_replay ${F_CORPUS})
    set_tests_properties(${name}_replay PROPERTIES TIMEOUT 300)
  endif()
endfunction()
