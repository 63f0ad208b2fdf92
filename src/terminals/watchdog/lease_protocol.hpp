#pragma once
// The lines the desktop, a terminal's supervisor and its crash watchdog say to one another, in one place
// so the three sides cannot drift apart.
//
// Desktop to supervisor, over the lease: the supervisor announces itself with "READY {nonce} {id}", the
// desktop allows the agent to start with "START {nonce}" and lets go of the terminal with "DONE".
// Supervisor to watchdog, over the guard: "DONE" when the tree is finished cleanly, "OWNER_EXITING" when
// the supervisor leaves with its agent's code and the watchdog should sweep up after a grace.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zentravo::terminals::lease_protocol {

inline constexpr std::string_view kReady = "READY ";
inline constexpr std::string_view kStart = "START ";
inline constexpr std::string_view kDone = "DONE\n";
inline constexpr std::string_view kOwnerExiting = "OWNER_EXITING\n";
// Prefixed to the run nonce to make the watchdog's guard token, so a lease line can never pass for it.
inline constexpr std::string_view kGuardTokenPrefix = "guard-";

// The lease and the guard are each one end of a socket pair that its helper inherits, named on the
// helper's command line in the place of an address as "fd:" and the descriptor's number.
inline constexpr std::string_view kDescriptorPrefix = "fd:";

inline std::string descriptor_argument(int fd) {
  return std::string(kDescriptorPrefix) + std::to_string(fd);
}

// The descriptor an "fd:N" argument names; none for any other text, and for the standard three.
inline std::optional<int> parse_descriptor_argument(std::string_view text) {
  if (!text.starts_with(kDescriptorPrefix)) return std::nullopt;
  text.remove_prefix(kDescriptorPrefix.size());
  if (text.empty() || text.size() > 6) return std::nullopt;
  int fd = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    fd = fd * 10 + (c - '0');
  }
  if (fd < 3) return std::nullopt;
  return fd;
}

// "READY {nonce} {terminal id}" without the line break.
inline std::string ready_line(std::string_view run_nonce, std::string_view terminal_id) {
  std::string line(kReady);
  line.append(run_nonce).append(" ").append(terminal_id);
  return line;
}

// "START {nonce}" without the line break.
inline std::string start_line(std::string_view run_nonce) {
  std::string line(kStart);
  line.append(run_nonce);
  return line;
}

// The run nonce a guard token carries after its prefix; a token without the prefix is taken whole.
inline std::string_view run_nonce_of_guard_token(std::string_view guard_token) {
  if (guard_token.starts_with(kGuardTokenPrefix)) guard_token.remove_prefix(kGuardTokenPrefix.size());
  return guard_token;
}

}  // namespace zentravo::terminals::lease_protocol

namespace zentravo::terminals {

inline constexpr std::size_t kMaxNonceBytes = 200;

// 1 to 200 bytes, no NUL, CR or LF: the rule for run nonces and watchdog guard tokens alike.
inline bool is_valid_nonce(std::string_view text) {
  return !text.empty() && text.size() <= kMaxNonceBytes &&
         text.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

}  // namespace zentravo::terminals
