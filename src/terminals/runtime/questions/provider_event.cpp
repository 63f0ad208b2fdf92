/*
 * Turns provider events and decisions from parsed JSON into structs and writes them back as
 * compact JSON. Each struct reader lists the members in a table whose last column is a function
 * that stores the value, and hands that table to read_json_struct; on a failure the half-filled
 * struct is dropped and the error returned. The two writers fill a local buffer and append it to
 * the caller's string only at the end, so a failed write leaves that string as it was.
 */
#include "terminals/runtime/questions/provider_event.hpp"

#include <algorithm>
#include <array>
#include <exception>

#include "common/json_writer.hpp"

namespace zentravo::terminals {
namespace {

// The returned function keeps a reference to the target, so the target must outlive the table that
// holds the function; the readers below meet this by declaring their struct first.
auto text_into(std::string& target) {
  return [&target](const JsonValue& v) { return store(target, read_json_string(v)); };
}

// A JSON null is read as no value, so null and a missing member both leave the optional empty.
auto optional_text_into(std::optional<std::string>& target) {
  return [&target](const JsonValue& v) { return store(target, read_json_optional(v, read_json_string)); };
}

// Has no failure of its own: 5, null or a list is kept as it came, so code that uses the member
// later must test its type first.
auto any_into(nlohmann::json& target) {
  return [&target](const JsonValue& v) -> Result<void> {
    target = to_nlohmann_json(v);
    return {};
  };
}

Result<ProviderEventTarget> read_provider_event_target(const JsonValue& value) {
  ProviderEventTarget target;
  // The table's order is also the order of the array form.
  const std::array<JsonField, 4> fields = {{
      {"id", Presence::required, PositionalEnd::refused, text_into(target.id)},
      {"scopeId", Presence::optional, PositionalEnd::allowed, optional_text_into(target.scope_id)},
      {"channelId", Presence::optional, PositionalEnd::allowed, optional_text_into(target.channel_id)},
      {"workspaceId", Presence::optional, PositionalEnd::allowed, optional_text_into(target.workspace_id)},
  }};
  if (auto read = read_json_struct(value, "ProviderEventTarget", fields); !read) return read.error();
  return target;
}

// Appends a bare value, so the member's name must already be in place; the callers get that by
// passing what object.member returns.
void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out += "null";
  }
}

// Stored values come from the strict reader or from our own code, so they hold valid UTF-8; a value
// that does not still must not throw through the caller.
Result<void> append_json_value(std::string& out, const nlohmann::json& value) {
  auto text = write_json_checked(value);
  if (!text) return text.error();
  out += *text;
  return {};
}

}  // namespace

bool is_terminal_event_kind(std::string_view kind) {
  return std::find(kTerminalEventKinds.begin(), kTerminalEventKinds.end(), kind) != kTerminalEventKinds.end();
}

Result<ProviderEventEnvelope> read_provider_event_envelope(const JsonValue& value) {
  ProviderEventEnvelope e;
  const std::array<JsonField, 9> fields = {{
      {"schema", Presence::required, PositionalEnd::refused, text_into(e.schema)},
      {"id", Presence::required, PositionalEnd::refused, text_into(e.id)},
      {"occurredAt", Presence::required, PositionalEnd::refused, text_into(e.occurred_at)},
      {"provider", Presence::required, PositionalEnd::refused, text_into(e.provider)},
      {"kind", Presence::required, PositionalEnd::refused, text_into(e.kind)},
      {"blocking", Presence::required, PositionalEnd::refused,
       [&](const JsonValue& v) { return store(e.blocking, read_json_bool(v)); }},
      {"terminal", Presence::required, PositionalEnd::refused,
       [&](const JsonValue& v) { return store(e.terminal, read_provider_event_target(v)); }},
      {"session", Presence::required, PositionalEnd::refused, any_into(e.session)},
      {"event", Presence::required, PositionalEnd::refused, any_into(e.event)},
  }};
  if (auto read = read_json_struct(value, "ProviderEventEnvelope", fields); !read) return read.error();
  return e;
}

Result<ProviderDecision> read_provider_decision(const JsonValue& value) {
  ProviderDecision d;
  // An optional member may be left out of the object form only. The array form needs all three
  // places, so ["allow"] fails while ["allow", null, null] reads with both optionals empty.
  const std::array<JsonField, 3> fields = {{
      {"action", Presence::required, PositionalEnd::refused, text_into(d.action)},
      {"message", Presence::optional, PositionalEnd::refused, optional_text_into(d.message)},
      {"content", Presence::optional, PositionalEnd::refused,
       [&](const JsonValue& v) -> Result<void> {
         // Null is caught before the conversion; otherwise content would be set, holding a JSON
         // null, for a member that counts as absent.
         if (v.is_null()) {
           d.content.reset();
         } else {
           d.content = to_nlohmann_json(v);
         }
         return {};
       }},
  }};
  if (auto read = read_json_struct(value, "ProviderDecision", fields); !read) return read.error();
  return d;
}

Result<void> write_provider_event_json(const ProviderEventEnvelope& envelope, std::string& out) {
  std::string buf;
  buf.reserve(256);
  JsonObjectWriter object(buf);
  object.string("schema", envelope.schema);
  object.string("id", envelope.id);
  object.string("occurredAt", envelope.occurred_at);
  object.string("provider", envelope.provider);
  object.string("kind", envelope.kind);
  object.boolean("blocking", envelope.blocking);
  {
    // The nested object must be closed before the outer one takes its next member, or session
    // would land inside terminal.
    std::string& t = object.member("terminal");
    JsonObjectWriter terminal(t);
    terminal.string("id", envelope.terminal.id);
    append_optional_text(terminal.member("scopeId"), envelope.terminal.scope_id);
    append_optional_text(terminal.member("channelId"), envelope.terminal.channel_id);
    append_optional_text(terminal.member("workspaceId"), envelope.terminal.workspace_id);
    terminal.close();
  }
  // An early return drops buf with its unclosed object, so out never receives broken JSON.
  if (auto w = append_json_value(object.member("session"), envelope.session); !w) return w.error();
  if (auto w = append_json_value(object.member("event"), envelope.event); !w) return w.error();
  object.close();
  out += buf;
  return {};
}

Result<void> write_provider_decision_json(const ProviderDecision& decision, std::string& out) {
  std::string buf;
  JsonObjectWriter object(buf);
  object.string("action", decision.action);
  append_optional_text(object.member("message"), decision.message);
  // A decision built in code can hold a JSON null without having passed the reader, so both forms
  // of absence are tested here.
  if (decision.content && !decision.content->is_null()) {
    if (auto w = append_json_value(object.member("content"), *decision.content); !w) return w.error();
  } else {
    object.null("content");
  }
  object.close();
  out += buf;
  return {};
}

}  // namespace zentravo::terminals
