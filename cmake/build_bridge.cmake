# Runs at build time: builds the page bridge (web/src/bridge) into one classic script and copies it to
# OUTPUT once it is known to hold every marker the desktop fills in. A script that lost one would carry
# the marker's text as a secret or an address, so it never reaches OUTPUT.
include(${CMAKE_CURRENT_LIST_DIR}/npm_build.cmake)
npm_build(build:bridge ${STAGE_DIR} "the page bridge")

file(READ ${STAGE_DIR}/bridge.js script)
foreach(marker @KEY@ @TOKEN@ @ENTRY@ @STREAM@)
  string(FIND "${script}" "${marker}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the built page bridge ${STAGE_DIR}/bridge.js has no ${marker} for the desktop to fill in")
  endif()
endforeach()
file(COPY_FILE ${STAGE_DIR}/bridge.js ${OUTPUT}.tmp)
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
