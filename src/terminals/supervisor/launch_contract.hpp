#pragma once
// The supervisor's launch contract: what the desktop hands the supervisor on its command line, as compact
// JSON in URL-safe Base64 without padding. Both sides use these.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "terminals/watchdog/lease_protocol.hpp"

namespace zentravo::terminals {

struct SupervisorLaunch {
  std::uint8_t version = 1;
  std::string terminal_id;
  std::string scope_id;
  std::string run_nonce;
  std::string program;
  std::vector<std::string> args;
};

inline constexpr std::size_t kMaxLaunchBytes = 65536;

// "terminal supervisor launch contract was invalid" on the first rule that fails.
Result<void> validate_supervisor_launch(const SupervisorLaunch& launch);

// Compact JSON with the members in declared order.
std::string write_supervisor_launch_json(const SupervisorLaunch& launch);
// The command-line argument: the JSON text in URL-safe Base64 without padding.
std::string encode_launch_argument(const SupervisorLaunch& launch);
// Reads the command-line argument back, with the supervisor's error texts.
Result<SupervisorLaunch> decode_launch_argument(std::string_view text);

}  // namespace zentravo::terminals
