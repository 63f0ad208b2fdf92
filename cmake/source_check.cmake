# Shared by the source checks: the C++ files under SOURCE_DIR, as paths relative to it, in `sources`, and
# the one walk over their lines that the line-by-line checks share.
cmake_minimum_required(VERSION 3.20)

get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)
file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.hpp")
if(NOT sources)
  message(FATAL_ERROR "No sources to check under ${SOURCE_DIR}")
endif()
set(violations "")

# check_each_line(PER_LINE [PER_SOURCE]): calls the macro PER_LINE for every line of every file in
# `sources`, with `source`, `number` (the line's, from 1), `line` and `code` (the line without its `//`
# comment) set, and PER_SOURCE, when given, once per file before its lines. A check narrows `sources` first
# to leave out the files its rule exempts. The callbacks are macros so that they read the check's own
# patterns and flags; what they refuse goes through refuse_line, and reaches the check's `violations`.
function(check_each_line per_line)
  foreach(source IN LISTS sources)
    if(ARGC GREATER 1)
      cmake_language(CALL ${ARGV1})
    endif()
    file(STRINGS "${SOURCE_DIR}/${source}" lines)
    set(number 0)
    foreach(line IN LISTS lines)
      math(EXPR number "${number} + 1")
      string(REGEX REPLACE "//.*$" "" code "${line}")
      cmake_language(CALL ${per_line})
    endforeach()
  endforeach()
  set(violations "${violations}" PARENT_SCOPE)
endfunction()

# Adds the line being checked to the violations, with why it is refused.
function(refuse_line reason)
  set(violations "${violations}  ${source}:${number}: ${reason}\n" PARENT_SCOPE)
endfunction()
