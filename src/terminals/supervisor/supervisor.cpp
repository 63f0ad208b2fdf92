#include "terminals/supervisor/supervisor.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "common/log.hpp"
#include "common/result.hpp"
#include "platform/os/process.hpp"
#include "platform/os/socket.hpp"
#include "terminals/supervisor/launch_contract.hpp"
#include "terminals/supervisor/supervisor_lease.hpp"
#include "terminals/watchdog/lease_protocol.hpp"
#include "terminals/watchdog/process_identity.hpp"
#include "terminals/watchdog/watchdog.hpp"

namespace zentravo::terminals {
namespace {

constexpr auto kAuthorizationTimeout = std::chrono::seconds(5);
constexpr auto kLeaseRoundTimeout = std::chrono::milliseconds(100);
constexpr std::size_t kMaxLeaseBytesWithoutDone = 32;
constexpr const char* kWatchdogEndedNotice = "the terminal crash watchdog ended; starting a new one";
constexpr const char* kWatchdogLostError =
    "the terminal was stopped because its crash watchdog could not be started again: ";

// The supervisor runs in the agent's terminal: what it says there is read by the person at it.
void tell_agent_terminal(std::string_view text) {
  write_user_line("Zentravo terminal supervisor: " + std::string(text));
}

// Ends the process with the agent's code once the watchdog has been told not to act: the agent is gone,
// and whatever it left in the session the watchdog stops after its grace.
[[noreturn]] void exit_with_provider_status(int watchdog_connection, int exit_code) {
  ignore_result(platform::send_all(watchdog_connection, lease_protocol::kOwnerExiting),
                "a watchdog already gone needs no telling; the exit goes on either way");
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(exit_code);
}

// What the supervisor needs to start its watchdog again.
struct GuardPlan {
  ProcessIdentity identity;
  std::string token;
};

// A watchdog that has gone (killed, or crashed) leaves the agent unguarded: should the supervisor die
// next, nobody would stop the agent's tree. A new one is started the same way as the first.
Result<void> replace_ended_watchdog(WatchdogGuard& guard, const GuardPlan& plan) {
  tell_agent_terminal(kWatchdogEndedNotice);
  release_watchdog_guard(guard);  // only reaps the old watchdog: it is no longer there to act
  auto fresh = start_crash_watchdog(plan.identity, plan.token);
  if (!fresh) return fresh.error();
  guard.connection = std::move((*fresh)->connection);
  std::lock_guard lock(guard.mutex);
  guard.child = std::exchange((*fresh)->child, std::nullopt);
  return {};
}

// The supervisor leads the session it stops, so its identity as read now is the proof the stop needs;
// the one recorded at its start no longer matches once an update has replaced its executable file.
void stop_own_tree(const GuardPlan& plan) {
  const auto self = query_process_identity(platform::current_process_id());
  ignore_result(stop_verified_process_tree(self ? *self : plan.identity,
                                           lease_protocol::run_nonce_of_guard_token(plan.token)),
                "the supervisor ends with the watchdog's error either way");
}

// Takes up the lease the desktop handed over at this process's start, proves this run to the desktop and
// waits for its go-ahead. The lease is then set to short receive rounds, so that its watch can look at
// the agent and the watchdog in between.
Result<platform::UniqueFd> authorize_launch(int lease_descriptor, const SupervisorLaunch& launch) {
  auto lease = platform::adopt_inherited_socket(lease_descriptor);
  if (!lease) return fail("could not connect the terminal supervisor: " + lease.error().text);
  const int fd = lease->get();
  if (auto timeout = platform::set_receive_timeout(fd, kAuthorizationTimeout); !timeout) {
    return fail("could not configure terminal launch authorization: " + timeout.error().text);
  }
  if (auto ready =
          platform::send_all(fd, lease_protocol::ready_line(launch.run_nonce, launch.terminal_id) + "\n");
      !ready) {
    return fail("could not authenticate the terminal supervisor: " + ready.error().text);
  }
  auto line = read_supervisor_line(fd);
  if (!line) return line.error();
  if (*line != lease_protocol::start_line(launch.run_nonce))
    return fail("terminal provider launch was not authorized");
  if (auto timeout = platform::set_receive_timeout(fd, kLeaseRoundTimeout); !timeout) {
    return fail("could not configure the terminal owner lease: " + timeout.error().text);
  }
  return std::move(*lease);
}

// Watches the agent, the watchdog and the lease until the lease ends. An agent that exits ends this
// process with its code; a watchdog that ends is replaced, and when it cannot be, the agent's tree is
// stopped and the failure is the result.
Result<void> hold_lease(int fd, platform::ChildProcess& agent, WatchdogGuard& guard, const GuardPlan& plan) {
  std::string buffer;  // never cleared: DONE may arrive split over several receives
  for (;;) {
    auto exited = agent.try_wait();
    if (!exited) return fail("could not wait for terminal provider: " + exited.error().text);
    if (exited->has_value()) exit_with_provider_status(guard.connection.get(), static_cast<int>(**exited));
    if (watchdog_has_ended(guard)) {
      if (auto replaced = replace_ended_watchdog(guard, plan); !replaced) {
        // Rather than run on unguarded, the supervisor stops the agent's tree itself; the stop leaves out
        // the process that asks for it, so the supervisor is still there to say why.
        stop_own_tree(plan);
        ignore_result(agent.wait(), "the wait only reaps what the stop left");
        return fail(std::string(kWatchdogLostError) + replaced.error().text);
      }
    }

    char chunk[16];
    const auto received = platform::receive_some(fd, chunk, sizeof chunk);
    if (received.status == platform::ReceiveStatus::would_block) continue;
    if (received.status != platform::ReceiveStatus::data) return {};
    buffer.append(chunk, received.size);
    if (buffer.size() >= 5 && buffer.find(lease_protocol::kDone) != std::string::npos) return {};
    if (buffer.size() > kMaxLeaseBytesWithoutDone) return {};
  }
}

// Steps after the watchdog guards the tree. The caller releases the guard when this returns.
Result<int> run_leased(int lease_descriptor, const SupervisorLaunch& launch, WatchdogGuard& guard,
                       const GuardPlan& plan) {
  auto lease = authorize_launch(lease_descriptor, launch);
  if (!lease) return lease.error();

  platform::SpawnRequest request;
  request.program = launch.program;
  request.args = launch.args;
  auto agent = platform::spawn_process(request);
  if (!agent) return fail("could not start terminal provider: " + agent.error().text);

  if (auto held = hold_lease(lease->get(), *agent, guard, plan); !held) return held.error();

  // The lease has ended: the desktop let go of this terminal, or is gone. Releasing the guard makes the
  // watchdog stop this whole tree, this process included; its polite stop must not cut short the wait for
  // the agent, so that the supervisor ends with its own code only once the agent is gone. Nothing is
  // executed from here on, so the ignored signal reaches no other program.
  platform::ignore_signal(platform::Signal::terminate);
  release_watchdog_guard(guard);
  ignore_result(agent->wait(), "the agent is only reaped: the supervisor ends with 1 whatever its status");
  return 1;
}

// Checks the contract, proves this process's identity and starts the watchdog; then the lease.
Result<int> run_supervisor(const std::string& lease_address, const std::string& launch_text,
                           const std::string& run_nonce) {
  // The lease is the end of a socket pair this process was started with, never an address to connect
  // to: nothing the desktop does for a launch can be reached by another process.
  const auto lease_descriptor = lease_protocol::parse_descriptor_argument(lease_address);
  if (!lease_descriptor) return fail("terminal supervisor address was invalid");
  if (!is_valid_nonce(run_nonce)) return fail("terminal supervisor authorization was invalid");
  auto launch = decode_launch_argument(launch_text);
  if (!launch) return launch.error();
  if (auto valid = validate_supervisor_launch(*launch); !valid) return valid.error();
  if (launch->run_nonce != run_nonce) return fail("terminal supervisor launch nonce did not match");

  // The keys typed into the terminal are the agent's: an interrupt or quit from the pseudo console goes
  // to its whole foreground group, and must not end the supervisor, whose death would make the watchdog
  // stop an agent that chose to live on. The agent and the watchdog start with every signal at its
  // default, and the supervisor execs nothing itself.
  platform::ignore_signal(platform::Signal::interrupt);
  platform::ignore_signal(platform::Signal::quit);

  auto identity = wait_for_process_identity(platform::current_process_id());
  if (!identity) return identity.error();
  if (identity->process_id != identity->process_group_id) {
    return fail("terminal supervisor did not own its process group");
  }

  const GuardPlan plan{*identity, std::string(lease_protocol::kGuardTokenPrefix) + run_nonce};
  auto guard = start_crash_watchdog(plan.identity, plan.token);
  if (!guard) return guard.error();
  auto outcome = run_leased(*lease_descriptor, *launch, **guard, plan);
  if (!outcome) {
    // The released watchdog stops this process's tree, this process included; its polite stop must not
    // end the supervisor before it has reported why it failed.
    platform::ignore_signal(platform::Signal::terminate);
    release_watchdog_guard(**guard);
  }
  return outcome;
}

}  // namespace

Result<int> run_terminal_supervisor(const std::string& lease_address, const std::string& launch,
                                    const std::string& run_nonce) {
  return run_supervisor(lease_address, launch, run_nonce);
}

int supervisor_exit_code(const Result<int>& outcome) {
  if (outcome) return *outcome;
  tell_agent_terminal(outcome.error().text);
  return 1;
}

}  // namespace zentravo::terminals
