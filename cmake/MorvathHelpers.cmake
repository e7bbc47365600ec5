# Functions that the CMakeLists.txt files under src/ and tests/ use. Every such
# file is added by the top-level CMakeLists.txt on its own (never call
# add_subdirectory for them).
#
#   morvath_add_program(NAME src...)       a Windows program, NAME.exe in <build>/bin
#   morvath_add_test_double(NAME src...)   a stand-in for a Windows program, in
#                                          <build>/testdoubles
#   morvath_add_script_test(NAME SCRIPT [args...])
#                                          a bash (.sh) or python (.py) test run by
#                                          CTest with scripts/env.sh's environment
#   morvath_add_unit_test(NAME src...)     a GoogleTest program as one CTest entry
#                                          (src/ tests get theirs by themselves)
#   morvath_add_test_program(NAME src...)  a GoogleTest program that a script runs
#                                          (no CTest entry of its own)
#
# The first three exist in the windows preset only; in the host preset they do
# nothing, so the same CMakeLists.txt serves both.

set(MORVATH_BIN_DIR "${CMAKE_BINARY_DIR}/bin")
set(MORVATH_TESTDOUBLES_DIR "${CMAKE_BINARY_DIR}/testdoubles")

function(morvath_add_program name)
  if(NOT WIN32)
    return()
  endif()
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE morvath)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${MORVATH_BIN_DIR}")
endfunction()

# Kept apart from the programs: CreateProcess looks in the caller's own folder
# first, so a double named like a system tool must never sit beside them.
function(morvath_add_test_double name)
  if(NOT WIN32)
    return()
  endif()
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE morvath)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${MORVATH_TESTDOUBLES_DIR}")
endfunction()

# The script gets, besides scripts/env.sh's variables (WINEPREFIX, ...):
#   MORVATH_BUILD_DIR, MORVATH_BIN_DIR, MORVATH_TESTDOUBLES_DIR, MORVATH_SOURCE_DIR
#   and each of them as a Windows path in <NAME>_WIN (Z:\...),
#   MORVATH_TEST_TMPDIR  a fresh folder of its own, removed afterwards,
#   morvath_winpath      a bash function printing a path's Windows form.
# The project's wineserver is already running.
function(morvath_add_script_test name script)
  if(NOT WIN32)
    return()
  endif()
  cmake_path(ABSOLUTE_PATH script BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
  add_test(NAME ${name}
    COMMAND "${PROJECT_SOURCE_DIR}/cmake/script-test.sh" "${script}" ${ARGN}
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  set_tests_properties(${name} PROPERTIES
    LABELS script
    TIMEOUT 900
    ENVIRONMENT "MORVATH_BUILD_DIR=${CMAKE_BINARY_DIR};MORVATH_BIN_DIR=${MORVATH_BIN_DIR};MORVATH_TESTDOUBLES_DIR=${MORVATH_TESTDOUBLES_DIR}")
endfunction()

# Test code is built for a short build rather than fast code: the windows
# preset's -O2 becomes -Og, and the host preset's full debug information
# becomes line tables (-g1), which still name the lines in sanitizer reports
# and stack traces. The programs and the library keep their flags.
# GoogleTest, gmock and the common standard headers are parsed once for all
# test code: morvath_testsupport precompiles src/TestSupport/precompiled.h
# and every other test target reuses that header (the same flags, so the
# compiler accepts it; a target whose flags differ would silently parse the
# headers as usual).
function(morvath_test_code target)
  if(WIN32)
    target_compile_options(${target} PRIVATE -Og)
  else()
    target_compile_options(${target} PRIVATE -g1)
  endif()
  if(target STREQUAL "morvath_testsupport")
    target_precompile_headers(${target} PRIVATE "${MORVATH_SRC_DIR}/TestSupport/precompiled.h")
  else()
    target_precompile_headers(${target} REUSE_FROM morvath_testsupport)
  endif()
endfunction()

# A GoogleTest program with the test main (unit_test_main.cpp: runs one
# folder's tests when asked), without a CTest entry.
function(morvath_add_test_program name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE morvath morvath_testsupport morvath_test_main GTest::gmock)
  morvath_test_code(${name})
endfunction()

# A CTest entry that runs a test program with arguments.
function(morvath_add_test_entry name program)
  add_test(NAME ${name} COMMAND ${program} ${ARGN})
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 900)
  if(NOT WIN32)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  endif()
endfunction()

# One executable and one CTest entry. Discovering each GoogleTest case as an
# entry of its own would start one Wine process per case.
function(morvath_add_unit_test name)
  morvath_add_test_program(${name} ${ARGN})
  morvath_add_test_entry(${name} ${name})
endfunction()

# Compiles a program's test sources in batches of up to eight, each batch one
# translation unit (CMake's unity build): GoogleTest, gmock and the fakes are
# parsed and instantiated once per batch instead of once per file, which
# saves about two thirds of their compile time. Sources stay in their sorted
# order. A test file's own helpers live in an anonymous namespace, which a
# batch shares with the other files in it: two files of a layer must not
# define the same helper name there (the compiler says so). Files that
# include <windows.h> (*_win_test.cpp) are compiled alone: its macros rename
# names that portable headers declare (LogonUser, StartService), and files
# differ in which of them they include before it.
set(MORVATH_TEST_BATCH_SIZE 8)
function(morvath_batch_test_sources target)
  set(_n 0)
  foreach(_src IN LISTS ARGN)
    if(_src MATCHES "_win_test\\.cpp$")
      continue()
    endif()
    math(EXPR _batch "${_n} / ${MORVATH_TEST_BATCH_SIZE}")
    set_source_files_properties("${_src}" PROPERTIES UNITY_GROUP "batch_${_batch}")
    math(EXPR _n "${_n} + 1")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()
