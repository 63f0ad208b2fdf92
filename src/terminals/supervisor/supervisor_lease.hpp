#pragma once
// The desktop's side of the supervisor lease: one loopback TCP connection per launched terminal,
// opened by the supervisor, authenticated by its READY line, authorised with START, and kept open for the
// terminal's life (the runtime ends it with DONE).
//
// Every operation here blocks its calling thread (run it on the blocking pool). Each listener serves
// exactly one launch.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/os/unique_fd.hpp"
#include "terminals/supervisor/launch_contract.hpp"  // is_valid_nonce, validate_supervisor_launch
#include "terminals/watchdog/identity_record.hpp"
#include "terminals/watchdog/process_identity.hpp"  // wait_for_process_identity, stop_verified_process_tree

namespace zentravo::terminals {

// One launch in progress. `listener` is bound to 127.0.0.1 and non-blocking; the READY line must carry
// `run_nonce` and `terminal_id`; `address` ("127.0.0.1:{port}") is what the supervisor is told.
struct SupervisorListener {
  platform::UniqueFd listener;
  std::string address;
  std::string terminal_id;
  std::string run_nonce;
};

// Binds the listener (127.0.0.1, system-chosen port), makes it non-blocking and reads its
// address, failing with "could not bind the terminal supervisor: {e}", "could not configure the terminal
// supervisor: {e}" or "could not address the terminal supervisor: {e}". A convenience for session launch.
Result<SupervisorListener> bind_supervisor_listener(std::string terminal_id, std::string run_nonce);

// How long `accept_supervisor_lease` waits; tests shorten it.
struct LeaseAcceptLimits {
  std::chrono::milliseconds ready_deadline{5000};  // for a matching READY line, in all
  std::chrono::milliseconds line_timeout{2000};    // receive timeout while one peer's line is read
  std::chrono::milliseconds poll_interval{10};     // between accept attempts when nobody is waiting
};

// Accepts connections until one loopback peer sends exactly "READY {run_nonce} {terminal_id}"; other peers
// and other lines are dropped and waiting goes on. Returns that connection, blocking, without a receive
// timeout. Errors: "terminal supervisor did not become ready", "could not accept the terminal supervisor:
// {e}", "could not configure supervisor authentication: {e}", "could not configure the terminal crash lease:
// {e}", or the error of `read_supervisor_line` for the peer being read.
Result<platform::UniqueFd> accept_supervisor_lease(const SupervisorListener& listener,
                                                   const LeaseAcceptLimits& limits = {});

// One handshake line without its LF, read a byte at a time so nothing after the LF is consumed. At most 512
// bytes before the LF; must be UTF-8; a CR before the LF stays part of the line. Errors: "could not read
// terminal supervisor handshake: {e}", "terminal supervisor handshake was incomplete or too large",
// "terminal supervisor sent invalid text".
Result<std::string> read_supervisor_line(int fd);

// Writes "START {run_nonce}\n" on the lease. Errors: "terminal supervisor nonce was invalid", "could not
// authorize the terminal provider launch: {e}".
Result<void> authorize_provider_launch(int lease_fd, std::string_view run_nonce);

// Closes the listener and clears its texts. Safe to call twice.
void release_supervisor_listener(SupervisorListener& listener);

}  // namespace zentravo::terminals
