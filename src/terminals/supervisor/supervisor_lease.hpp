#pragma once
// The desktop's side of the supervisor lease: one socket pair per launched terminal, whose other end the
// supervisor inherits at its start, authenticated by its READY line, authorised with START, and kept open
// for the terminal's life (the runtime ends it with DONE). Nothing listens for the supervisor, so no
// other process, of this user or another, can reach a launch's lease or stand in for its supervisor.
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

// One launch in progress. `desktop_end` becomes the lease once the READY line, carrying `run_nonce` and
// `terminal_id`, has arrived on it. `supervisor_end` goes to the supervisor as its inherited socket
// (`platform::PtyCommand::inherited_socket`), and `address` ("fd:3") is what the supervisor is told in
// place of an address.
struct SupervisorListener {
  platform::UniqueFd desktop_end;
  platform::UniqueFd supervisor_end;
  std::string address;
  std::string terminal_id;
  std::string run_nonce;
};

// Opens the launch's socket pair, failing with "could not open the terminal supervisor lease: {e}".
Result<SupervisorListener> open_supervisor_listener(std::string terminal_id, std::string run_nonce);

// Closes this process's copy of the supervisor's end once the supervisor holds it (or failed to start),
// so that the lease reads the end of the stream as soon as the supervisor is gone.
void hand_over_supervisor_end(SupervisorListener& listener);

// How long `accept_supervisor_lease` waits; tests shorten it.
struct LeaseAcceptLimits {
  std::chrono::milliseconds ready_deadline{5000};  // for the READY line, in all
};

// Waits for the supervisor's first line, which must be exactly "READY {run_nonce} {terminal_id}", and
// takes the desktop's end out of the listener as the lease: blocking, without a receive timeout. The
// supervisor's end is let go first (`hand_over_supervisor_end`). A supervisor that ends, or says nothing,
// or says something else, never becomes ready: no other peer can come. Errors: "terminal supervisor did
// not become ready" (nothing in time, the end of the stream before any byte, or another line), "could not
// configure the terminal crash lease: {e}", or the error of reading a line that arrived only in part ("could
// not read terminal supervisor handshake: {e}", "terminal supervisor handshake was incomplete or too large",
// "terminal supervisor sent invalid text").
Result<platform::UniqueFd> accept_supervisor_lease(SupervisorListener& listener,
                                                   const LeaseAcceptLimits& limits = {});

// One handshake line without its LF, read a byte at a time so nothing after the LF is consumed. At most 512
// bytes before the LF; must be UTF-8; a CR before the LF stays part of the line. Errors: "could not read
// terminal supervisor handshake: {e}", "terminal supervisor handshake was incomplete or too large",
// "terminal supervisor sent invalid text".
Result<std::string> read_supervisor_line(int fd);

// Writes "START {run_nonce}\n" on the lease. Errors: "terminal supervisor nonce was invalid", "could not
// authorize the terminal provider launch: {e}".
Result<void> authorize_provider_launch(int lease_fd, std::string_view run_nonce);

// Closes both ends the listener still holds and clears its texts. Safe to call twice.
void release_supervisor_listener(SupervisorListener& listener);

}  // namespace zentravo::terminals
