# Fails when a source outside the JSON writer spells JSON text by hand: a string literal holding a quoted
# member name and its colon ("{\"name\":" or ",\"name\":"). Run as
#   cmake -DSOURCE_DIR=<repo>/src -P check_json_text.cmake
# Hand-joined JSON escapes one string and forgets the next; every document is written by nlohmann's
# serializer or the writers in common/json_writer, which escape every string they are handed.
#
# Sources that write script or splice a member into text the writer already made, and why:
cmake_policy(SET CMP0057 NEW)
set(allowed
  # The bridge's messages are script calls carrying JSON values written by the writer; the one literal
  # object is the key suffix the page's bridge script appends, compared byte for byte.
  platform/desktop/ipc_bridge.cpp
  # A channel message's bytes are added as a Base64 member to an object already written, without
  # writing the rest of it again.
  platform/desktop/ipc.cpp)
# A literal that holds a quoted name and its colon, or opens with the closing quote of a name written
# just before it.
set(member_pattern "\\\\\"[A-Za-z_][A-Za-z0-9_]*\\\\\":|\"\\\\\":")

include(${CMAKE_CURRENT_LIST_DIR}/source_check.cmake)
list(FILTER sources EXCLUDE REGEX "^common/json_writer\\.")
list(REMOVE_ITEM sources ${allowed})

# A literal after a `//` on a line of code is still refused; only a whole line of comment is passed over.
macro(refuse_hand_written_json)
  if(NOT line MATCHES "^[ \t]*//" AND line MATCHES "${member_pattern}")
    refuse_line("writes JSON text by hand; use common/json_writer")
  endif()
endmacro()
check_each_line(refuse_hand_written_json)

if(violations)
  message(FATAL_ERROR "JSON written outside the writer:\n${violations}")
endif()
message(STATUS "JSON text: ${CMAKE_CURRENT_LIST_FILE} found none written by hand")
