# Fails when a source file drops a call's result by casting it to void. Run as
#   cmake -DSOURCE_DIR=<repo>/src -P check_dropped_results.cmake
# A result is dropped in one way, ignore_result(expression, "why nothing is lost"), so every drop carries
# its reason and can be found by one name. An unused parameter is left unnamed or marked [[maybe_unused]].
set(void_cast_pattern "\\(void\\)[ \t]*[^ \t;{][^;]*\\(")
set(static_cast_pattern "static_cast<void>[ \t]*\\([^;]*\\(")
set(tie_pattern "std::ignore[ \t]*=")
include(${CMAKE_CURRENT_LIST_DIR}/source_check.cmake)

macro(refuse_dropped_result)
  if(code MATCHES "${void_cast_pattern}" OR code MATCHES "${static_cast_pattern}" OR code MATCHES "${tie_pattern}")
    refuse_line("drops a result without a reason; use ignore_result(expression, reason)")
  endif()
endmacro()
check_each_line(refuse_dropped_result)

if(violations)
  message(FATAL_ERROR "Results dropped by a cast:\n${violations}")
endif()
message(STATUS "dropped results: ${CMAKE_CURRENT_LIST_FILE} found no result dropped by a cast")
