# What the tests' own code is compiled with, and the test support every test binary links. Included from
# the top-level CMakeLists.txt ahead of the desktop's sources (see there why).
set(ZENTRAVO_TEST_CODE_OPTIONS "")
if(ZENTRAVO_SANITIZE AND NOT ZENTRAVO_SANITIZE_TEST_CODE)
  # Only the code under test is instrumented: the test binaries, the harness and the stand-ins are
  # compiled plainly and without optimisation, and still link the sanitizers' runtime.
  set(ZENTRAVO_TEST_CODE_OPTIONS -fno-sanitize=all -O0)
elseif(NOT ZENTRAVO_OPTIMIZE_TEST_CODE)
  # The test command's build: the tests, the harness and the stand-ins are not what it measures, and their
  # template-heavy servers and clients build in half the time without optimisation.
  set(ZENTRAVO_TEST_CODE_OPTIONS -O0)
endif()

# Test support compiled once for every binary that uses it, rather than in each test that includes it:
# the stand-in link backend's server is the heaviest template code the tests build. It reads its headers
# itself rather than from the programs' precompiled header, which would make it wait for a program's link,
# and it hands the core library on to what links it rather than waiting for the core's embedded files.
add_library(zentravo_test_support STATIC ${PROJECT_SOURCE_DIR}/tests/support/stand_in_link_backend.cpp)
target_compile_options(zentravo_test_support PRIVATE ${ZENTRAVO_TEST_CODE_OPTIONS})
target_include_directories(zentravo_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(zentravo_test_support PUBLIC zentravo_settings INTERFACE zentravo_core)

# The test binaries' precompiled header, declared here too, so that it is ready when their units are.
find_package(GTest REQUIRED)
zentravo_build_speed("" test)
