# Fails when a source file writes to standard error itself. Run as
#   cmake -DSOURCE_DIR=<repo>/src -P check_logging.cmake
# Every diagnostic goes through log_problem, so each line has the one "[subsystem] text" form and is
# written in one piece, never interleaved with another thread's. What a person or a peer program reads on
# standard error (a mode's failure to start, the supervisor's notices in the agent's terminal) is not a
# diagnostic: it goes through write_user_line, beside log_problem. Only their file writes to the stream.
set(allowed "common/log.cpp")
# A write to the standard error stream by any of the C or C++ ways (flushing it writes nothing).
set(stream_pattern "(^|[^A-Za-z0-9_])(stderr|STDERR_FILENO)([^A-Za-z0-9_]|$)")
set(writer_pattern "(^|[^A-Za-z0-9_])(std::cerr|std::clog|std::wcerr|perror[ \t]*\\()")
include(${CMAKE_CURRENT_LIST_DIR}/source_check.cmake)
list(REMOVE_ITEM sources ${allowed})

macro(refuse_stderr_write)
  string(REGEX REPLACE "fflush\\(stderr\\)" "" code "${code}")
  if(code MATCHES "${stream_pattern}" OR code MATCHES "${writer_pattern}")
    refuse_line("writes to standard error itself; use log_problem, or write_user_line for a line meant for a person")
  endif()
endmacro()
check_each_line(refuse_stderr_write)

if(violations)
  message(FATAL_ERROR "Writes to standard error outside the logging function:\n${violations}")
endif()
message(STATUS "logging: ${CMAKE_CURRENT_LIST_FILE} found no write to standard error outside common/log.cpp")
