#include "terminals/watchdog/watchdog.hpp"

#include <string_view>
#include <thread>

#include "common/base64.hpp"
#include "common/os_error.hpp"
#include "common/result.hpp"
#include "platform/os/process.hpp"
#include "platform/os/socket.hpp"
#include "platform/os/spawn.hpp"
#include "terminals/watchdog/lease_protocol.hpp"
#include "terminals/watchdog/process_identity.hpp"

namespace zentravo::terminals {
namespace {

constexpr auto kGuardRoundTimeout = std::chrono::milliseconds(100);
constexpr auto kOwnerExitGrace = std::chrono::seconds(2);
constexpr auto kPollInterval = std::chrono::milliseconds(10);
constexpr std::size_t kMaxTokenBytes = 200;

// Only a proven-gone group ends the watch quietly. The supervisor itself may already be dead (that is
// the crash this process exists for) while its agent lives on in its session, so the whole tree counts,
// and a tree whose liveness cannot be read is still guarded.
bool group_alive(const ProcessIdentity& identity) {
  return process_group_liveness(identity.process_group_id) != ProcessLiveness::gone;
}

// The tree is stopped by the same proof as every other stop: by the time the stream ends, the
// supervisor and its whole tree may have gone and an unrelated process taken the supervisor's pid as its
// session, so having proven the identity when the watch began proves nothing now.
void stop_tree(const ProcessIdentity& identity, std::string_view run_nonce) {
  ignore_result(stop_verified_process_tree(identity, run_nonce),
                "the watchdog has nobody left to tell of a failed stop or of what it left alone");
}

bool contains(const std::string& buffer, std::string_view needle) {
  return buffer.find(needle) != std::string::npos;
}

void guard_process_group(const ProcessIdentity& identity, std::string_view run_nonce, int connection) {
  std::string buffer;  // never cleared: a marker may arrive split over several receives
  for (;;) {
    if (!group_alive(identity)) return;
    char chunk[16];
    const auto received = platform::receive_some(connection, chunk, sizeof chunk);
    if (received.status == platform::ReceiveStatus::would_block) continue;
    if (received.status != platform::ReceiveStatus::data) {
      if (group_alive(identity)) stop_tree(identity, run_nonce);
      return;
    }
    buffer.append(chunk, received.size);
    if (buffer.size() < 5) continue;
    if (contains(buffer, lease_protocol::kDone)) return;
    if (buffer.size() < 14) continue;
    if (contains(buffer, lease_protocol::kOwnerExiting)) {
      // The supervisor is on its way out with the agent's code; give it the time to go, then stop
      // whatever the agent left behind in the session.
      const auto grace_end = std::chrono::steady_clock::now() + kOwnerExitGrace;
      while (std::chrono::steady_clock::now() < grace_end && process_identity_matches(identity)) {
        std::this_thread::sleep_for(kPollInterval);
      }
      if (group_alive(identity)) stop_tree(identity, run_nonce);
      return;
    }
    if (buffer.size() >= 33) {
      if (group_alive(identity)) stop_tree(identity, run_nonce);
      return;
    }
  }
}

// The terminal to guard is still the one that was recorded, and the token is one a guard may carry.
Result<void> prove_guarded_identity(const ProcessIdentity& identity, const std::string& guard_token) {
  if (!is_identity_complete(identity)) return fail("terminal watchdog process identity was invalid");
  if (!process_identity_matches(identity)) {
    return fail("terminal process identity changed before its watchdog started");
  }
  if (!is_valid_nonce(guard_token)) return fail("terminal watchdog nonce was invalid");
  return {};
}

Result<platform::ChildProcess> spawn_watchdog(const WatchdogStart& options, const ProcessIdentity& identity,
                                              int guard_end, const std::string& guard_token) {
  std::string executable = options.executable;
  if (executable.empty()) {
    auto self = platform::current_executable_path();
    if (!self) return fail("could not locate the terminal crash watchdog: " + self.error().text);
    executable = std::move(*self);
  }
  std::string identity_json;
  write_process_identity_json(identity, identity_json);

  platform::SpawnRequest request;
  request.program = executable;
  request.args = {"--terminal-watchdog", lease_protocol::descriptor_argument(platform::kInheritedDescriptor),
                  encode_base64_url(identity_json), guard_token};
  // Its own session keeps it out of the tree it guards, and out of reach of the pseudo console's hangup.
  request.new_session = true;
  request.null_standard_io = true;
  request.inherited_socket = guard_end;
  auto child = platform::spawn_process(request);
  if (!child) return fail("could not start the terminal crash watchdog: " + child.error().text);
  return std::move(*child);
}

enum class TokenCheck { authenticated, refused };

// Whether the watchdog's first line, before the deadline, is the guard token. A wrong line, a watchdog
// that ended (it refused its arguments) or one that said nothing in time is refused: nobody else can
// answer on its end of the pair.
Result<TokenCheck> watchdog_sends_token(int fd, const std::string& guard_token,
                                        std::chrono::steady_clock::time_point deadline) {
  // A line longer than the token can never match, and one still arriving at the deadline comes too
  // late: reading stops at either, so a peer that writes without end cannot hold the wait open.
  std::string line;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return TokenCheck::refused;
    if (auto timeout = platform::set_receive_timeout(fd, left); !timeout) {
      return fail("could not configure watchdog authentication: " + timeout.error().text);
    }
    char byte = 0;
    const auto received = platform::receive_some(fd, &byte, 1);
    if (received.status == platform::ReceiveStatus::end_of_stream) return TokenCheck::refused;
    if (received.status == platform::ReceiveStatus::would_block) continue;  // the deadline decides
    if (received.status != platform::ReceiveStatus::data) {
      return fail("could not authenticate terminal watchdog: " + os_error_text(received.error));
    }
    if (byte == '\n') break;
    if (line.size() == kMaxTokenBytes) return TokenCheck::refused;
    line.push_back(byte);
  }
  return line == guard_token ? TokenCheck::authenticated : TokenCheck::refused;
}

}  // namespace

void run_terminal_watchdog(const std::string& guard_address, const std::string& identity_text,
                           const std::string& guard_token) {
  const auto decoded = decode_base64_url(identity_text);
  if (!decoded) return;
  const auto identity = parse_process_identity(*decoded);
  if (!identity) return;
  // The guard is the end of a socket pair this process was started with: the supervisor listens for
  // nobody, so no other process can pass for its watchdog.
  const auto guard_descriptor = lease_protocol::parse_descriptor_argument(guard_address);
  if (!guard_descriptor) return;
  if (!is_identity_complete(*identity) || !process_identity_matches(*identity)) return;
  if (!is_valid_nonce(guard_token)) return;

  auto connection = platform::adopt_inherited_socket(*guard_descriptor);
  if (!connection) return;
  ignore_result(platform::set_receive_timeout(connection->get(), kGuardRoundTimeout),
                "without a timeout the round still ends when the supervisor closes");
  if (!platform::send_all(connection->get(), guard_token + "\n")) return;
  guard_process_group(*identity, lease_protocol::run_nonce_of_guard_token(guard_token), connection->get());
}

Result<std::unique_ptr<WatchdogGuard>> start_crash_watchdog(const ProcessIdentity& identity,
                                                            const std::string& guard_token,
                                                            const WatchdogStart& options) {
  if (auto proven = prove_guarded_identity(identity, guard_token); !proven) return proven.error();
  auto pair = platform::open_socket_pair();
  if (!pair) return fail("could not open the terminal crash watchdog guard: " + pair.error().text);
  auto child = spawn_watchdog(options, identity, pair->theirs.get(), guard_token);
  // The watchdog holds its own end now (or never will): ours would keep the guard from ever reading the
  // end of the stream when the watchdog is gone.
  pair->theirs.reset();
  if (!child) return child.error();

  // On a failure while it authenticates, the child is let go without being ended: it ends by itself once
  // its connection fails, after stopping the tree if it was already guarding it.
  // Letting go of the child hands it to the platform's reaper: a released watchdog may take seconds to
  // stop the tree, and nobody needs to wait for it.
  const auto deadline = std::chrono::steady_clock::now() + options.ready_deadline;
  auto checked = watchdog_sends_token(pair->ours.get(), guard_token, deadline);
  if (!checked) return checked.error();
  if (*checked == TokenCheck::refused) {
    // The child never authenticated, so it guards nothing yet and is ended outright, not by tree.
    ignore_result(child->kill(platform::Signal::kill), "the failure returned is that it never became ready");
    ignore_result(child->wait(), "the failure returned is that it never became ready");
    return fail("terminal crash watchdog did not become ready");
  }
  ignore_result(platform::set_receive_timeout(pair->ours.get(), std::chrono::milliseconds(0)),
                "the supervisor only writes to its guard, so a timeout left on it changes nothing");
  auto guard = std::make_unique<WatchdogGuard>();
  guard->connection = std::move(pair->ours);
  guard->child = *child;
  return guard;
}

bool watchdog_has_ended(const WatchdogGuard& guard) {
  if (!guard.connection) return true;
  char scratch[16];
  const auto received = platform::receive_now(guard.connection.get(), scratch, sizeof scratch);
  return received.status == platform::ReceiveStatus::end_of_stream ||
         received.status == platform::ReceiveStatus::error;
}

void release_watchdog_guard(WatchdogGuard& guard) {
  if (guard.connection) {
    ignore_result(platform::shutdown_both(guard.connection.get()),
                  "a watchdog already gone needs no telling");
  }
  std::optional<platform::ChildProcess> child;
  {
    std::lock_guard lock(guard.mutex);
    child = std::exchange(guard.child, std::nullopt);
  }
  // The child goes to the platform's reaper once the last handle on it is gone.
  child.reset();
  guard.connection.reset();
}

}  // namespace zentravo::terminals
