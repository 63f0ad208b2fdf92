# Shared by the source checks: the C++ files under SOURCE_DIR, as paths relative to it, in `sources`.
cmake_minimum_required(VERSION 3.20)

get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)
file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.hpp")
if(NOT sources)
  message(FATAL_ERROR "No sources to check under ${SOURCE_DIR}")
endif()
