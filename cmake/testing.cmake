# Every CTest test has a time-out, so that a fault that makes a call hang (a
# missing wake-up, a write loop that never ends) fails the suite instead of
# hanging it. Tests under an emulator (the ARM build under qemu-arm) or the
# sanitizers run several times slower and get longer (the interleaving sweep
# takes about two minutes under the sanitizers on a loaded machine).
include(GoogleTest)

if(CMAKE_CROSSCOMPILING OR MIVO_SANITIZE)
  set(mivo_default_test_timeout 900)
else()
  set(mivo_default_test_timeout 300)
endif()
set(MIVO_TEST_TIMEOUT ${mivo_default_test_timeout} CACHE STRING "Seconds one CTest test may run")

# add_test with the time-out: mivo_add_test(NAME name COMMAND command...)
function(mivo_add_test)
  cmake_parse_arguments(arg "" "NAME" "" ${ARGN})
  add_test(NAME ${arg_NAME} ${arg_UNPARSED_ARGUMENTS})
  set_tests_properties(${arg_NAME} PROPERTIES TIMEOUT ${MIVO_TEST_TIMEOUT})
endfunction()

# gtest_discover_tests with the time-out on every test it finds.
function(mivo_discover_tests target)
  gtest_discover_tests(${target} ${ARGN} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT ${MIVO_TEST_TIMEOUT})
endfunction()
