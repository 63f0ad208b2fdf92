# What keeps a clean build short enough for CI on two cores: the heavy library headers (the standard
# library, nlohmann/json, Boost.Asio, GoogleTest) are precompiled once per set of compile flags, and the
# desktop's sources and each test binary are compiled in batches of files, so the headers are read and
# the asynchronous templates instantiated once a batch rather than once a file.
#
# The helper modes' objects are left as they are. They are never batched: the executable links them from a
# static library and keeps only the objects a helper reaches, and a batch would drag the window's code in
# with any neighbour. Nor do they use a precompiled header: they are light, and keep every warning.
option(ZENTRAVO_PRECOMPILED_HEADERS "Precompile the heavy library headers" ON)
option(ZENTRAVO_UNITY_BUILD "Compile the desktop's sources and each test binary in batches of files" ON)
set(ZENTRAVO_UNITY_BATCH_SIZE 8 CACHE STRING "Source files per batch of a batched target")

set(zentravo_pch_base
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <filesystem> <functional> <map> <memory>
  <mutex> <optional> <set> <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>
  <nlohmann/json.hpp>)
set(zentravo_pch_async
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/io_context.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp>
  <boost/asio/use_awaitable.hpp>)
set(zentravo_pch_test <gtest/gtest.h> <gmock/gmock.h>)

# The first target of a kind compiles the header; the others of that kind reuse it (their flags match).
set_property(GLOBAL PROPERTY zentravo_pch_owners "")

# zentravo_build_speed(TARGET KIND [UNITY]): KIND is desktop, program (the test programs that are not test
# binaries) or test. Without a target, zentravo_build_speed("" test) only declares the kind's header.
function(zentravo_build_speed target kind)
  if(ZENTRAVO_PRECOMPILED_HEADERS)
    get_property(owners GLOBAL PROPERTY zentravo_pch_owners)
    set(owner "")
    foreach(entry IN LISTS owners)
      if(entry MATCHES "^${kind}=(.*)$")
        set(owner ${CMAKE_MATCH_1})
      endif()
    endforeach()
    if(NOT owner)
      set(headers ${zentravo_pch_base} ${zentravo_pch_async})
      set(owner ${target})
      if(kind STREQUAL "test")
        # The test binaries link the core and start the programs, so their header is compiled by a target
        # of its own that depends on nothing and has their flags (the tests' own code's options).
        list(APPEND headers ${zentravo_pch_test})
        set(owner zentravo_test_headers)
        file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/test_headers.cpp CONTENT "// Generated: empty.\n")
        add_library(${owner} OBJECT ${PROJECT_BINARY_DIR}/generated/test_headers.cpp)
        target_compile_options(${owner} PRIVATE ${ZENTRAVO_TEST_CODE_OPTIONS})
        target_link_libraries(${owner} PRIVATE zentravo_settings GTest::gtest GTest::gmock)
      endif()
      target_precompile_headers(${owner} PRIVATE ${headers})
      set_property(GLOBAL APPEND PROPERTY zentravo_pch_owners "${kind}=${owner}")
    endif()
    if(NOT target)
      return()
    endif()
    if(NOT owner STREQUAL target)
      target_precompile_headers(${target} REUSE_FROM ${owner})
    endif()
    # Read from a precompiled header, the standard library's inlined string code is no longer known to be a
    # system header's, and GCC 12 reports its own -Warray-bounds false positives in it (std::string's
    # operator+) as ours.
    target_compile_options(${target} PRIVATE -Wno-array-bounds)
  endif()
  if(ZENTRAVO_UNITY_BUILD AND "UNITY" IN_LIST ARGN)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZENTRAVO_UNITY_BATCH_SIZE})
    # In a batch every source counts as an included file, so a type of a source's own anonymous namespace
    # looks like one a header would leak; that warning speaks of headers only.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Sources that declare the same private names as a neighbour and so compile on their own.
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/src/shell/plugin_services.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
