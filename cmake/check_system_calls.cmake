# Fails when code outside the platform layer makes a system call the platform wraps, or reads the
# process table itself. Run as
#   cmake -DSOURCE_DIR=<repo>/src -P check_system_calls.cmake
# Every such call goes through src/platform/, which wraps each one once, so its errors are values and
# tests can fail any of them.
set(wrapped_calls
  read write pread pwrite open openat close kill waitpid waitid fork execve execv execvp pipe pipe2
  accept accept4 readlink readlinkat stat lstat fstat fsync fdatasync ftruncate unlink rename fchmod
  sysconf gethostname uname opendir fdopendir readdir closedir posix_spawn posix_spawnp)
list(JOIN wrapped_calls "|" alternatives)
# A call through the global namespace, not a member or another namespace's function of the same name.
set(call_pattern "(^|[^A-Za-z0-9_:])::(${alternatives})[ \t]*\\(")
set(bare_listing_pattern "(^|[^A-Za-z0-9_:.>])(opendir|fdopendir|readdir)[ \t]*\\(")
set(proc_pattern "\"/proc[/\"]")

include(${CMAKE_CURRENT_LIST_DIR}/source_check.cmake)
list(FILTER sources EXCLUDE REGEX "^platform/")

macro(refuse_system_call)
  if(code MATCHES "${call_pattern}")
    refuse_line("calls ::${CMAKE_MATCH_2} outside the platform layer")
  elseif(code MATCHES "${bare_listing_pattern}")
    refuse_line("lists a folder with ${CMAKE_MATCH_2} outside the platform layer")
  elseif(code MATCHES "${proc_pattern}")
    refuse_line("reads /proc outside the platform layer")
  endif()
endmacro()
check_each_line(refuse_system_call)

if(violations)
  message(FATAL_ERROR "System calls outside the platform layer:\n${violations}")
endif()
message(STATUS "system calls: ${CMAKE_CURRENT_LIST_FILE} found none outside the platform layer")
