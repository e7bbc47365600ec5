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
#                                          (src/ tests get one per folder by themselves)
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

# One executable and one CTest entry. Discovering each GoogleTest case as an
# entry of its own would start one Wine process per case.
function(morvath_add_unit_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE morvath morvath_testsupport GTest::gmock_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 900)
  if(NOT WIN32)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  endif()
endfunction()
