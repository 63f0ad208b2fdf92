#pragma once
// The question inbox's commands over the provider events the agents reported: the events of one
// workspace the inbox shows, answering a waiting question (the answer goes to the agent's waiting hook
// request), and marking an event answered or dismissed without telling the agent anything.
//
// Thread affinity: the bodies run on the blocking pool under the operation lock; the command entries
// run on the asynchronous runtime and only read their arguments.
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_frame.hpp"
#include "common/result.hpp"
#include "platform/desktop/ipc.hpp"
#include "terminals/runtime/questions/provider_event.hpp"
#include "terminals/runtime/questions/provider_questions.hpp"
#include "terminals/runtime/terminal_runtime.hpp"

namespace zentravo::commands {

// The workspace's events of this principal's terminals on this device, ordered by `occurredAt`: a
// blocking one only while its question still waits, and none that is settled.
Result<std::vector<terminals::ProviderEventEnvelope>> list_provider_events(
    terminals::TerminalRuntime& runtime, std::string_view workspace_id);

// Whether the answer fits the question: allow/deny for a permission; accept (with object content),
// decline or cancel for an elicitation; nothing for any other kind. Exact bytes, no case folding.
Result<void> validate_provider_decision(const terminals::ProviderDecision& decision,
                                        std::string_view event_kind);

// Hands the decision to the waiting hook request and settles the question as "answered"; when the
// terminal has stopped or the request gave up, settles it as "dismissed" and fails.
Result<void> answer_provider_question(terminals::TerminalRuntime& runtime, const std::string& event_id,
                                      terminals::ProviderDecision decision);

// Settles the event with the resolution; a waiting question keeps waiting and may still be answered.
Result<void> resolve_provider_event(terminals::TerminalRuntime& runtime, const std::string& event_id,
                                    terminals::ProviderEventResolution resolution);

// The IPC commands.
void terminal_provider_events(platform::Invocation& call,
                              std::shared_ptr<terminals::TerminalRuntime> runtime);
void terminal_answer_event(platform::Invocation& call, std::shared_ptr<terminals::TerminalRuntime> runtime);
void terminal_resolve_provider_event(platform::Invocation& call,
                                     std::shared_ptr<terminals::TerminalRuntime> runtime);

}  // namespace zentravo::commands
