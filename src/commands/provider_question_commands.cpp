/*
 * Serves three requests on the events that agents report: list a workspace's events, answer a
 * waiting question, settle an event by hand. Each command entry reads its arguments and rejects
 * the call at once if one is bad; the rest moves to the blocking pool, where the matching body
 * runs inside with_terminal_principal. The bodies share the runtime's question store, which keeps
 * events, pending questions and settled ids apart. Answering takes the pending entry out before
 * anything is sent through it, and the event is then settled according to how the send went.
 */
#include "commands/provider_question_commands.hpp"

#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "common/json_reader.hpp"
#include "common/result.hpp"
#include "terminals/runtime/terminal_guards.hpp"

namespace zentravo::commands {

// Commands are written over the runtime's own types and operations.
using namespace terminals;
namespace {

constexpr std::string_view kWorkspaceLabel = "workspace ID";
// Equal to kIdentifierLimit in terminal_create.cpp: a smaller value here would refuse workspace
// ids under which terminals can be created.
constexpr std::size_t kWorkspaceLimit = 200;

// text_argument fails both for a missing key and for a value of another type, so the raw arguments
// are asked which of the two it was.
Result<ProviderEventResolution> resolution_argument(const platform::Invocation& call) {
  auto text = text_argument(call, "resolution");
  if (!text) {
    // A value that is not a text is refused in the enumeration's own words.
    if (call.args.contains("resolution")) {
      return fail(platform::invalid_args_error(call.command, "resolution",
                                               "invalid type: expected `answered` or `dismissed`"));
    }
    // Reached only when the key is absent, so the error of text_argument is passed on unchanged.
    return text.error();
  }
  if (auto resolution = provider_event_resolution_from_text(*text)) return *resolution;
  // The refused text is quoted back: "done" gives "unknown variant `done`, expected `answered` or
  // `dismissed`".
  return fail(platform::invalid_args_error(
      call.command, "resolution", "unknown variant `" + *text + "`, expected `answered` or `dismissed`"));
}

// Only the shape of the decision is read here. Whether its action fits the question is left to
// validate_provider_decision, because the event kind is known only from the pending entry.
Result<ProviderDecision> decision_argument(const platform::Invocation& call) {
  auto parsed = structured_argument(call, "decision");
  if (!parsed) return parsed.error();
  auto decision = read_provider_decision(*parsed);
  if (!decision) return fail(platform::invalid_args_error(call.command, "decision", decision.error().text));
  return std::move(*decision);
}

}  // namespace

// Collects the ids of the matching terminals first, then filters the store's listing in place,
// which keeps the listing's order.
Result<std::vector<ProviderEventEnvelope>> list_provider_events(TerminalRuntime& runtime,
                                                                std::string_view workspace_id) {
  return with_terminal_principal(
      runtime, [&](const std::string& principal) -> Result<std::vector<ProviderEventEnvelope>> {
        auto workspace = validate_identifier(workspace_id, kWorkspaceLabel, kWorkspaceLimit);
        if (!workspace) return workspace.error();

        std::set<std::string> terminal_ids;
        // The workspace is matched on the terminal's record, not on the event, so an event whose
        // terminal has no matching record is dropped below.
        for (const TerminalRecord& record : runtime.records().all()) {
          if (terminal_belongs_to(record, principal, runtime.terminal_device_id) &&
              record.workspace_id == *workspace) {
            terminal_ids.insert(record.id);
          }
        }
        auto listing = runtime.questions().listing();
        // One reason is enough to drop an event. A blocking event goes as soon as its id is no
        // longer pending, while a non-blocking one stays until its id is settled.
        std::erase_if(listing.events, [&](const ProviderEventEnvelope& event) {
          return !terminal_ids.contains(event.terminal.id) ||
                 (event.blocking && !listing.pending_ids.contains(event.id)) ||
                 listing.settled_ids.contains(event.id);
        });
        // A member of a local object is not moved implicitly on return; without std::move the
        // whole vector would be copied.
        return std::move(listing.events);
      });
}

// Called as part of the condition for taking the pending entry, so a decision refused here is
// neither sent nor settled.
Result<void> validate_provider_decision(const ProviderDecision& decision, std::string_view event_kind) {
  if (event_kind == "input.permission-requested") {
    if (decision.action == "allow" || decision.action == "deny") return {};
    return fail("permission answers must be allow or deny");
  }
  if (event_kind == "input.elicitation-requested") {
    if (decision.action == "accept") {
      // The content must be present and an object: {} passes, while [1] or no content is refused.
      if (decision.content && decision.content->is_object()) return {};
      return fail("accepted elicitation answers require object content");
    }
    // Content is not looked at for these two actions, so whatever came with them does not matter.
    if (decision.action == "decline" || decision.action == "cancel") return {};
    return fail("elicitation answers must be accept, decline, or cancel");
  }
  return fail("this terminal event does not accept a structured answer");
}

Result<void> answer_provider_question(TerminalRuntime& runtime, const std::string& event_id,
                                      ProviderDecision decision) {
  return with_terminal_principal(runtime, [&](const std::string& principal) -> Result<void> {
    auto taken =
        runtime.questions().take_pending_if(event_id, [&](const PendingDecision& pending) -> Result<void> {
          // The owner is checked before the decision, so a caller with another principal gets no
          // error text that depends on the event kind.
          if (pending.scope_id != principal) return fail("terminal not found");
          return validate_provider_decision(decision, pending.event_kind);
        });
    if (!taken) return taken.error();
    // Held in an optional so that the entry, and the sender inside it, can be destroyed before the
    // function ends.
    std::optional<PendingDecision> entry = std::move(*taken);

    const bool running = has_running_session(runtime, entry->terminal_id);
    ignore_result(runtime.questions().take_open(event_id),
                  "only its removal counts: the pending entry taken above holds what the answer needs");
    // The event is settled before the channel closes, so the settling call has already returned
    // when the waiting request wakes.
    if (!running) {
      settle_provider_event(runtime, event_id, entry->terminal_id, ProviderEventResolution::dismissed);
      entry.reset();  // closes the channel: the waiting request wakes without an answer
      return fail("the terminal is no longer running");
    }
    // A false result means nobody took the answer. The decision has been moved away by then, so
    // there is no second try and the event is settled as dismissed.
    if (send_provider_decision(entry->decision_sender, std::move(decision))) {
      settle_provider_event(runtime, event_id, entry->terminal_id, ProviderEventResolution::answered);
      return {};
    }
    settle_provider_event(runtime, event_id, entry->terminal_id, ProviderEventResolution::dismissed);
    return fail("the provider stopped waiting for this answer");
  });
}

Result<void> resolve_provider_event(TerminalRuntime& runtime, const std::string& event_id,
                                    ProviderEventResolution resolution) {
  return with_terminal_principal(runtime, [&](const std::string& principal) -> Result<void> {
    auto event = runtime.questions().find_event(event_id);
    // A missing event, an event without a scope and another principal's event all give the same
    // error. The order of the tests matters: each dereference relies on the one before it.
    if (!event || !event->terminal.scope_id || *event->terminal.scope_id != principal) {
      return fail("terminal event not found");
    }
    settle_provider_event(runtime, event_id, event->terminal.id, resolution);
    return {};
  });
}

void terminal_provider_events(platform::Invocation& call, std::shared_ptr<TerminalRuntime> runtime) {
  auto workspace_id = text_argument(call, "workspaceId");
  if (!workspace_id) return call.resolver.reject(workspace_id.error().text);
  run_on_blocking_pool(
      std::move(call),
      [runtime = std::move(runtime), workspace_id = std::move(*workspace_id)]() -> Result<JsonText> {
        auto events = list_provider_events(*runtime, workspace_id);
        if (!events) return events.error();
        // The array is built by hand: no events give "[]", two give "[a,b]". If one event cannot
        // be written, the error is returned and the partial text is dropped.
        JsonText out{"["};
        for (std::size_t i = 0; i < events->size(); ++i) {
          if (i > 0) out.json += ',';
          if (auto written = write_provider_event_json((*events)[i], out.json); !written)
            return written.error();
        }
        out.json += ']';
        return out;
      });
}

// The event id is read before the decision, so when both are bad the caller is told about the
// event id.
void terminal_answer_event(platform::Invocation& call, std::shared_ptr<TerminalRuntime> runtime) {
  auto event_id = text_argument(call, "eventId");
  if (!event_id) return call.resolver.reject(event_id.error().text);
  auto decision = decision_argument(call);
  if (!decision) return call.resolver.reject(decision.error().text);
  // The lambda is mutable because the decision is moved out of it, which also means it can do its
  // work only once.
  run_on_blocking_pool(std::move(call),
                       [runtime = std::move(runtime), event_id = std::move(*event_id),
                        decision = std::move(*decision)]() mutable -> Result<JsonText> {
                         if (auto done = answer_provider_question(*runtime, event_id, std::move(decision));
                             !done)
                           return done.error();
                         return json_null();
                       });
}

// The resolution is turned into its enum value here, so an unknown name is rejected before any
// work reaches the blocking pool.
void terminal_resolve_provider_event(platform::Invocation& call, std::shared_ptr<TerminalRuntime> runtime) {
  auto event_id = text_argument(call, "eventId");
  if (!event_id) return call.resolver.reject(event_id.error().text);
  auto resolution = resolution_argument(call);
  if (!resolution) return call.resolver.reject(resolution.error().text);
  run_on_blocking_pool(std::move(call),
                       [runtime = std::move(runtime), event_id = std::move(*event_id),
                        resolution = *resolution]() -> Result<JsonText> {
                         if (auto done = resolve_provider_event(*runtime, event_id, resolution); !done)
                           return done.error();
                         return json_null();
                       });
}

}  // namespace zentravo::commands
