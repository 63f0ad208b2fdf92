#pragma once
// What the runtime does with an accepted provider event: keeps it in the recent ring (and, for a
// blocking question, among the open events), learns the agent's own session id from a session start,
// shows it to the window and hands it to the event sink; and the rules by which a later event settles an
// earlier question.
//
// Thread affinity: any thread. Every function reaches the question state and the records through their
// owners, one at a time; callers hold no owner's lock (they may hold the operation lock).
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "terminals/runtime/questions/provider_event.hpp"
#include "terminals/runtime/terminal_runtime.hpp"

namespace zentravo::terminals {

inline constexpr std::string_view kProviderEventAppEvent = "zentravo-terminal-provider-event";

// Records a checked and normalised envelope. Every failure inside is dropped. The question state, then
// the records; the history save and the app event with no lock held.
void record_provider_event(TerminalRuntime& runtime, const ProviderEventEnvelope& envelope);

// The id that ties a request to its result: the first of "tool_use_id", "toolUseId", "request_id",
// "requestId", "permission_request_id", "permissionRequestId", "elicitation_id", "elicitationId" that is
// a string with text left after trimming; trimmed and cut to 200 characters.
std::optional<std::string> find_answer_target_id(const ProviderEventEnvelope& envelope);

// Whether a "turn.completed" event ends with a question to the user (fenced code blocks ignored).
bool turn_asks_question(const ProviderEventEnvelope& envelope);

// Whether `candidate` is the open question that `incoming` settles: same terminal, of kind `settled_kind`
// (and asking a question when that kind is "turn.completed"), not settled yet, and with the given
// answer-target id when there is one.
bool matches_open_question(const ProviderEventEnvelope& incoming, std::string_view settled_kind,
                           const std::set<std::string>& settled, const std::optional<std::string>& target_id,
                           const ProviderEventEnvelope& candidate);

// The ids of the events that `incoming` settles, newest first.
std::vector<std::string> select_events_to_settle(TerminalRuntime& runtime,
                                                 const ProviderEventEnvelope& incoming,
                                                 const std::set<std::string>& settled);

// Settles each of those as "answered" with the incoming event's terminal id.
void settle_answered_questions(TerminalRuntime& runtime, const ProviderEventEnvelope& incoming,
                               const std::set<std::string>& settled);

}  // namespace zentravo::terminals
