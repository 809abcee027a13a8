# Flags shared by every target of every configuration.
#  -ffp-contract=off: floating point is evaluated as written, so the ARM build
#                     does not fuse multiply-adds and both targets compute the same bits.
#  -fno-fast-math   : no reassociation either.
add_compile_options(-Wall -Wextra -Werror -ffp-contract=off -fno-fast-math)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Silences GCC's notes on the ARM parameter-passing change of GCC 7 (no code is affected).
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-psabi>)
endif()

if(ZELK_SANITIZE)
  add_compile_options(-fsanitize=${ZELK_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${ZELK_SANITIZE})
endif()

# Libraries export their C interface only.
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

# Tests, benchmarks and host programs may use C++17.
function(zelk_cxx17 target)
  set_target_properties(${target} PROPERTIES CXX_STANDARD 17)
endfunction()

# zelk_test(NAME name SOURCES ... LIBS ... [LABELS ...])
# One GoogleTest executable, registered with CTest (run under qemu-arm on armhf
# through CMAKE_CROSSCOMPILING_EMULATOR).
function(zelk_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  zelk_cxx17(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${T_NAME} PRIVATE ZELK_TEST_DATA_DIR="${ZELK_TEST_DATA_DIR}")
  set_target_properties(${T_NAME} PROPERTIES CXX_VISIBILITY_PRESET default VISIBILITY_INLINES_HIDDEN OFF)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  # Each test program has a temporary folder of its own (GoogleTest's TempDir()),
  # so tests that name fixed sub-folders never meet another run's files.
  set(_zelk_tmp "${CMAKE_CURRENT_BINARY_DIR}/tmp/${T_NAME}/")
  file(MAKE_DIRECTORY "${_zelk_tmp}")
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT 600 ENVIRONMENT "TEST_TMPDIR=${_zelk_tmp}")
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

find_package(Threads REQUIRED)

# What the build targets: C library and float ABI (reported at configure time).
include(${CMAKE_CURRENT_LIST_DIR}/target_abi.cmake)

# The accelerator layer, the handle table and the lock are one source compiled
# into both analysis libraries; the flavour picks the namespace and whether
# this is the face-mask library's build. What follows from that (the log tag,
# the face-mask library's differences) is in hisi/build_setting.h.
#   fp: detection library  (namespace zelk_fp_detect)
#   fm: face-mask library  (namespace zelk_face_mask, ZELK_FACE_MASK_BUILD)
function(zelk_flavor target flavor)
  if(flavor STREQUAL "fp")
    target_compile_definitions(${target} PUBLIC ZELK_NS=zelk_fp_detect)
  elseif(flavor STREQUAL "fm")
    target_compile_definitions(${target} PUBLIC ZELK_NS=zelk_face_mask ZELK_FACE_MASK_BUILD=1)
  else()
    message(FATAL_ERROR "unknown flavour ${flavor}")
  endif()
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC platform_headers Threads::Threads)
endfunction()

# Adds every immediate subdirectory of the current source dir that has a CMakeLists.txt.
function(zelk_add_subdirs)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# zelk_fuzzer(NAME fuzz_x SOURCES ... LIBS ...): a libFuzzer target (fuzz config, clang).
# Its seed corpus lives in fuzz/corpus/<x>/; fuzz/run_fuzzers.sh runs it.
function(zelk_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCES})
  zelk_cxx17(${F_NAME})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  add_dependencies(fuzz_all ${F_NAME})
endfunction()

# zelk_bench(NAME bench_x SOURCES ... LIBS ...): a Google Benchmark program (./run bench).
function(zelk_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  zelk_cxx17(${B_NAME})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  add_dependencies(bench_all ${B_NAME})
endfunction()
