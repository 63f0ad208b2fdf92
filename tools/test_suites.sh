# Sourced by the test scripts: the test binaries that are unit suites. The test command builds and runs
# them only with AddressSanitizer and UndefinedBehaviorSanitizer (tools/sanitize.sh), and the runtime,
# event-endpoint, hook-bridge, terminal-command and device-link suites among them with ThreadSanitizer too; the main build
# holds what the rest of the tests run.
unit_suites=(common_tests platform_tests shell_tests terminals_tests commands_tests backend_tests
  device_link_tests stand_in_tests)
thread_suites=(terminals_tests commands_tests device_link_tests)
