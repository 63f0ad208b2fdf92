/*
 * Carries the window's transition requests to the runtime. Each entry reads its one argument
 * first, a kind to begin or a token for the rest, and rejects the call at once if that fails; the
 * work then runs on the blocking pool. Beginning answers with a reservation whose token the later
 * calls must present, and those answer with JSON null. Begin, commit and cancel are passed on to
 * runtime operations, while finalizing is carried out here and needs a prior commit.
 */
#include "commands/terminal_transitions.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include "common/json_writer.hpp"
#include "terminals/runtime/terminal_guards.hpp"

namespace zentravo::commands {

// Commands are written over the runtime's own types and operations.
using namespace terminals;
namespace {

// Written by hand, so it must change together with the names parse_transition_kind accepts.
constexpr std::string_view kKindsExpected = "expected one of `context_change`, `app_restart`, `app_quit`";

// Tells three failures apart: a missing key, a value that isn't text, and text that names no kind.
Result<TransitionKind> kind_argument(const platform::Invocation& call) {
  auto text = text_argument(call, "kind");
  if (!text) {
    // A value that is not a text is refused in the enumeration's own words.
    if (call.args.contains("kind")) {
      // For example, a kind of 7 is refused with "invalid type: expected one of ...".
      return fail(
          platform::invalid_args_error(call.command, "kind", "invalid type: " + std::string(kKindsExpected)));
    }
    // The key is absent here, so text_argument's own error stands.
    return text.error();
  }
  if (auto kind = parse_transition_kind(*text)) return *kind;
  // A kind of "quit" gives "unknown variant `quit`, expected one of ...", echoing the text as
  // received.
  return fail(platform::invalid_args_error(
      call.command, "kind", "unknown variant `" + *text + "`, " + std::string(kKindsExpected)));
}

// Reads the token, then hands `body` to the pool; a failed argument answers at once.
template <class Body>
void run_with_token(platform::Invocation& call, std::shared_ptr<TerminalRuntime> runtime, Body body) {
  auto token = text_argument(call, "token");
  if (!token) return call.resolver.reject(token.error().text);
  run_on_blocking_pool(std::move(call),
                       [runtime = std::move(runtime), token = std::move(*token), body]() -> Result<JsonText> {
                         // Only the body's success or failure counts; the window gets null
                         // whichever operation ran.
                         if (auto done = body(*runtime, token); !done) return done.error();
                         return json_null();
                       });
}

}  // namespace

std::string write_transition_reservation_json(const TransitionReservationResult& reservation) {
  std::string out;
  JsonObjectWriter writer(out);
  writer.string("token", reservation.token);
  JsonArrayWriter terminals(writer.member("terminals"));
  for (const TerminalRecord& record : reservation.terminals)
    write_terminal_record_json(record, terminals.element());
  // The array writes into the object's own output, so it must be closed before the object is.
  terminals.close();
  writer.close();
  return out;
}

Result<void> finalize_terminal_transition(TerminalRuntime& runtime, const std::string& token) {
  if (auto enabled = ensure_terminals_enabled(runtime.enabled); !enabled) return enabled.error();
  // Held until return, so the reservation checked below can't be changed by another operation
  // before it is ended.
  const auto operation = runtime.begin_operation();
  if (auto open = runtime.principal().open_for_commands(); !open) return open.error();
  auto reservation = runtime.principal().reservation_with_token(token);
  if (!reservation) return fail("terminal transition reservation was not found");
  // The kind is tested before the commit, so an uncommitted quit is told about its kind, not about
  // the missing commit.
  if (reservation->kind != TransitionKind::context_change) {
    return fail("only a context transition can be finalized in-process");
  }
  if (!reservation->committed) return fail("terminal transition must be committed before it is finalized");
  // The one step that changes state, placed after every check so that a refusal leaves the
  // reservation as it was.
  runtime.principal().end_context_change();
  return {};
}

void terminal_begin_transition(platform::Invocation& call, std::shared_ptr<TerminalRuntime> runtime) {
  auto kind = kind_argument(call);
  if (!kind) return call.resolver.reject(kind.error().text);
  // The kind is copied out of the local result, which is gone by the time the pool runs the body.
  run_on_blocking_pool(std::move(call), [runtime = std::move(runtime), kind = *kind]() -> Result<JsonText> {
    auto reserved = begin_terminal_transition(*runtime, kind);
    if (!reserved) return reserved.error();
    return JsonText{write_transition_reservation_json(*reserved)};
  });
}

void terminal_commit_transition(platform::Invocation& call, std::shared_ptr<TerminalRuntime> runtime) {
  // The lambda's runtime is a reference to the object that run_with_token keeps alive through its
  // shared pointer, not the outer parameter, which has been moved from.
  run_with_token(call, std::move(runtime), [](TerminalRuntime& runtime, const std::string& token) {
    return commit_terminal_transition(runtime, token);
  });
}

void terminal_cancel_transition(platform::Invocation& call, std::shared_ptr<TerminalRuntime> runtime) {
  run_with_token(call, std::move(runtime), [](TerminalRuntime& runtime, const std::string& token) {
    return cancel_terminal_transition(runtime, token);
  });
}

void terminal_finalize_transition(platform::Invocation& call, std::shared_ptr<TerminalRuntime> runtime) {
  // Last call of a context change; sent before the commit, it is rejected and can be repeated once
  // the commit has succeeded.
  run_with_token(call, std::move(runtime), [](TerminalRuntime& runtime, const std::string& token) {
    return finalize_terminal_transition(runtime, token);
  });
}

}  // namespace zentravo::commands
