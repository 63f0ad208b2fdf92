# Fails when a source breaks one of the rules that keep operating-system details and ownership in one
# place each. Run as
#   cmake -DSOURCE_DIR=<repo>/src -P check_source_rules.cmake
#
# POSIX headers: only src/platform/ includes a header of the operating system's interface (<unistd.h>,
#   <fcntl.h>, <signal.h>, <poll.h>, <pwd.h>, any <sys/...>, <arpa/...>, <netinet/...>, <linux/...>, ...);
#   everything above it reaches the system through the platform layer's own types. Inside the layer only
#   its sources include them, never a header: its headers are what the callers above include.
# Threads: every thread has an owner that stops and joins it: a std::jthread or a pool. A std::thread (or
#   a raw pthread_create) appears only where a comment in the file says why a jthread cannot serve.
# Hand-freeing: a C library handle is released only by UniqueHandle (or UniqueFd for a descriptor), never
#   by a call written out at a use: no `g_free(`, `fclose(`, `pclose(`, `closedir(`, no call of a
#   function named `..._unref(`, `..._free(`, `..._free_all(` or `..._cleanup(`, and no `::close(` on a
#   raw descriptor. Naming the release function as UniqueHandle's argument is not a call and passes.
#   Releases that are not a C library handle's (`gtk_widget_destroy` of a window, `munmap` and `dlclose`
#   inside the platform layer's own mapping and module types) are not covered.
cmake_policy(SET CMP0057 NEW)
set(posix_headers
  unistd fcntl signal csignal poll pwd grp dirent termios pty spawn dlfcn netdb pthread sched strings
  syslog utmp utmpx semaphore aio glob fnmatch libgen ifaddrs mqueue wordexp)
list(JOIN posix_headers "|" posix_alternatives)
set(posix_header_pattern
  "^[ \t]*#[ \t]*include[ \t]*<((${posix_alternatives})(\\.h)?|(sys|arpa|netinet|net|linux)/[^>]*)>")

# The one file each that may start a thread without a jthread, and why.
set(thread_exceptions
  # A session thread may hold the last reference to the runtime that owns its pool; a jthread would join
  # itself when that reference goes, so the pool detaches a thread it finds to be the caller.
  "terminals/runtime/sessions/session_threads.hpp"
  "terminals/runtime/sessions/session_threads.cpp"
  # A thread of a chosen stack size, joined before the call returns; the standard threads take no size.
  "platform/os/stack_thread.cpp")
set(thread_pattern "std::thread([^:A-Za-z0-9_]|$)|(^|[^A-Za-z0-9_])pthread_create[ \t]*\\(")

# The owner types themselves release what they hold.
set(release_exceptions "platform/os/unique_fd.hpp" "platform/os/sys.cpp")
set(release_pattern
  "(^|[^A-Za-z0-9_])(g_free|fclose|pclose|closedir|[A-Za-z0-9_]+_(unref|free|free_all|cleanup))[ \t]*\\(")
set(raw_close_pattern "(^|[^A-Za-z0-9_:])::close[ \t]*\\(")

include(${CMAKE_CURRENT_LIST_DIR}/source_check.cmake)

macro(note_exemptions)
  set(in_platform FALSE)
  if(source MATCHES "^platform/")
    set(in_platform TRUE)
  endif()
  set(may_start_threads FALSE)
  if(source IN_LIST thread_exceptions)
    set(may_start_threads TRUE)
  endif()
  set(may_release FALSE)
  if(source IN_LIST release_exceptions)
    set(may_release TRUE)
  endif()
endmacro()

macro(refuse_broken_rules)
  if(code MATCHES "${posix_header_pattern}")
    set(header "${CMAKE_MATCH_1}")
    if(NOT in_platform)
      refuse_line("includes <${header}> above the platform layer")
    elseif(source MATCHES "\\.hpp$")
      refuse_line("includes <${header}> in a header the platform layer's callers include")
    endif()
  endif()
  if(NOT may_start_threads AND code MATCHES "${thread_pattern}")
    refuse_line("starts a thread that no jthread or pool owns")
  endif()
  if(NOT may_release AND code MATCHES "${release_pattern}")
    refuse_line("frees a handle by hand with ${CMAKE_MATCH_2}")
  elseif(NOT may_release AND code MATCHES "${raw_close_pattern}")
    refuse_line("closes a raw descriptor by hand")
  endif()
endmacro()
check_each_line(refuse_broken_rules note_exemptions)

if(violations)
  message(FATAL_ERROR "Sources against the platform and ownership rules:\n${violations}")
endif()
message(STATUS "source rules: ${CMAKE_CURRENT_LIST_FILE} found no source against them")
