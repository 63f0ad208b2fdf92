# Read by CTest after the end-to-end cases are listed: the journeys that run with no other beside them.
set_tests_properties("TerminalFloodJourney.AModalOverTheTerminalKeepsEveryKeyFromTheAgent" PROPERTIES RUN_SERIAL TRUE)
