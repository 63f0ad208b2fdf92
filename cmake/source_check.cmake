# Shared by the source checks: the C++ files under SOURCE_DIR, as paths relative to it, in `sources`, and
# `pending`: files another change is reshaping, which a check whose rule they still break passes over
# until they are brought in line. The device link's session and its shared state keep their own logging
# helper and their casts to void until they are split.
cmake_minimum_required(VERSION 3.20)

get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)
file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.hpp")
if(NOT sources)
  message(FATAL_ERROR "No sources to check under ${SOURCE_DIR}")
endif()
set(pending "device_link/session.cpp" "device_link/link_state.cpp")
