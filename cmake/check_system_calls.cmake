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
set(violations "")
foreach(source IN LISTS sources)
  if(source MATCHES "^platform/")
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/${source}" lines)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    string(REGEX REPLACE "//.*$" "" code "${line}")
    if(code MATCHES "${call_pattern}")
      string(APPEND violations "  ${source}:${number}: calls ::${CMAKE_MATCH_2} outside the platform layer\n")
    elseif(code MATCHES "${bare_listing_pattern}")
      string(APPEND violations "  ${source}:${number}: lists a folder with ${CMAKE_MATCH_2} outside the platform layer\n")
    elseif(code MATCHES "${proc_pattern}")
      string(APPEND violations "  ${source}:${number}: reads /proc outside the platform layer\n")
    endif()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "System calls outside the platform layer:\n${violations}")
endif()
message(STATUS "system calls: ${CMAKE_CURRENT_LIST_FILE} found none outside the platform layer")
