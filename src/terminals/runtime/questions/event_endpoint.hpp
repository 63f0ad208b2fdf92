#pragma once
// The loopback terminal-event endpoint: POST /v1/terminal-events. Agents' hook bridges post one provider
// event each, authenticated with their terminal's per-launch token; the endpoint checks it against the
// runtime, records it, settles the questions it answers and, for a permission or elicitation question,
// holds the request open until the user answers or the wait runs out. The connection is closed as soon
// as the reply is written, without waiting for the client to close its end.
//
// Thread affinity: the receiver runs on the Asio runtime given to it, one coroutine per connection on its
// own strand. The checks that take the runtime's blocking locks run on the application's endpoint pool
// (inline when the runtime has no application), which nothing else uses, so the hooks' events are taken
// however busy the other pools are; a request without a live token never reaches them. A waiting
// question holds no thread and no lock.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/oneshot.hpp"
#include "platform/os/unique_fd.hpp"
#include "terminals/runtime/questions/provider_event.hpp"
#include "terminals/runtime/terminal_runtime.hpp"

namespace zentravo::terminals {

inline constexpr std::string_view kTerminalEventsPath = "/v1/terminal-events";
inline constexpr std::size_t kTerminalEventBodyLimit = 2 * 1024 * 1024;
inline constexpr std::size_t kPendingDecisionLimit = 128;
// Connections the endpoint holds at once, in two kinds. A hook's request carries its terminal's token
// in its head; once the head shows a live token the connection holds one of the hooks' places, at most
// one per pending decision and some for events being checked. Every other connection (its head not yet
// read, or without a live token) holds one of the others' places; room for a newcomer there is made by
// pushing out the connection that has held its place longest, so neither silent peers nor a flood of
// requests without a token can ever shut the hooks out. A hook that finds the hooks' places all taken is
// closed without an answer. Beyond these bounds a connection would take descriptors that terminals,
// journals and the history need.
inline constexpr std::size_t kUnreadConnectionLimit = 64;
inline constexpr std::size_t kHookConnectionLimit = kPendingDecisionLimit + 64;
// Shorter than the hook's 540 s read limit, so an unanswered question ends with 204, not a read error.
inline constexpr std::chrono::seconds kDecisionWait{535};

struct TerminalEventReceiverOptions {
  std::chrono::steady_clock::duration decision_wait = kDecisionWait;
  // How long a client may take to send its request, and we to write the reply.
  std::chrono::steady_clock::duration transfer_limit = std::chrono::seconds(30);
};

// The running receiver. Dropping the handle leaves it running; `stop` closes the listener, after which
// no new connection is taken (connections already accepted finish).
class TerminalEventReceiver {
 public:
  virtual ~TerminalEventReceiver() = default;
  virtual void stop() = 0;
};

// Takes over the bound, non-blocking loopback listener and serves the endpoint on `io` for the life of
// the process. Its own failures go to standard error as "[desktop terminals] event receiver failed to
// start: {e}" or "[desktop terminals] event receiver stopped: {e}".
std::shared_ptr<TerminalEventReceiver> spawn_terminal_event_receiver(
    boost::asio::io_context& io, platform::UniqueFd listener, std::shared_ptr<TerminalRuntime> runtime,
    TerminalEventReceiverOptions options = {});

// A blocking question that was accepted and now waits for the user.
struct DecisionWait {
  OneShotReceiver<ProviderDecision> receiver;
  std::string event_id;
  std::string terminal_id;
  std::uint64_t serial = 0;
};

struct TerminalEventVerdict {
  unsigned status = 0;               // the reply when there is no wait: 202 or a refusal
  std::optional<DecisionWait> wait;  // a blocking question was recorded
};

// Checks and records one event (everything before the wait), under the runtime's operation lock.
// `authorization` is the first Authorization header's value, if the request had one.
TerminalEventVerdict receive_terminal_event(TerminalRuntime& runtime,
                                            std::optional<std::string_view> authorization,
                                            ProviderEventEnvelope envelope);

// Ends a wait, however it ended (answer, no answer, deadline, or the client gone): removes what is left
// of the question (only this request's own pending entry) and settles it as "answered" when `answered`
// and "dismissed" otherwise.
void finish_decision_wait(TerminalRuntime& runtime, DecisionWait& wait, bool answered);

}  // namespace zentravo::terminals
