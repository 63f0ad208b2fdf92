#pragma once
// A provider event as the hook bridge posts it and the runtime keeps it, the terminal it belongs to, and
// the user's answer to a blocking question; with their one reader and their JSON forms.
//
// Thread affinity: any thread; everything here is pure.
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_reader.hpp"
#include "common/result.hpp"

namespace zentravo::terminals {

inline constexpr std::string_view kTerminalEventSchema = "zentravo.terminal-event.v1";

// The ten terminal event kinds; any other kind is refused.
inline constexpr std::array<std::string_view, 10> kTerminalEventKinds = {
    "session.started",
    "session.ended",
    "turn.prompt-submitted",
    "turn.completed",
    "turn.stopped",
    "input.attention-requested",
    "input.permission-requested",
    "input.permission-resolved",
    "input.elicitation-requested",
    "input.elicitation-resolved",
};
bool is_terminal_event_kind(std::string_view kind);

struct ProviderEventTarget {
  std::string id;  // terminal id
  std::optional<std::string> scope_id;
  std::optional<std::string> channel_id;
  std::optional<std::string> workspace_id;
};

// Members in their written order.
struct ProviderEventEnvelope {
  std::string schema;
  std::string id;
  std::string occurred_at;
  std::string provider;
  std::string kind;
  bool blocking = false;
  ProviderEventTarget terminal;
  nlohmann::json session;  // any JSON value as received; the endpoint insists on an object
  nlohmann::json event;    // any JSON value as received; the endpoint insists on an object
};

struct ProviderDecision {
  std::string action;
  std::optional<std::string> message;
  std::optional<nlohmann::json> content;  // JSON null counts as absent
};

// The version-1 body: every member required but the target's three optional ids (absent or null);
// a member missing, repeated or of the wrong JSON type fails with the reader's text; unknown members
// are skipped. `session` and `event` may be any JSON value here.
Result<ProviderEventEnvelope> read_provider_event_envelope(const JsonValue& value);

// {action, message?, content?}, or the array of exactly [action, message, content]; a repeated or missing
// `action` is refused; null `message`/`content` mean absent.
Result<ProviderDecision> read_provider_decision(const JsonValue& value);

// Compact JSON, members in the order schema, id, occurredAt, provider, kind, blocking, terminal {id,
// scopeId, channelId, workspaceId}, session, event; an absent optional id written as null. Fails only
// when a stored JSON value cannot be written.
Result<void> write_provider_event_json(const ProviderEventEnvelope& envelope, std::string& out);

// Compact {"action":..,"message":..,"content":..}, absent members written as null.
Result<void> write_provider_decision_json(const ProviderDecision& decision, std::string& out);

}  // namespace zentravo::terminals
