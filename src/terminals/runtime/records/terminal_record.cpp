/*
 * Converts terminal records to and from JSON, and their enums to and from text. The text tables
 * serve both directions, so a value written by to_text is found again by the readers. Both public
 * writers go through write_record, where the sign of the depth selects compact or indented output.
 * Reading runs through one field table in read_terminal_record, whose names must stay in step with
 * those write_record emits.
 */
#include "terminals/runtime/records/terminal_record.hpp"

#include <array>

#include "common/json_writer.hpp"

namespace zentravo::terminals {
namespace {

// The position of a text is the numeric value of its enumerator, in this table and the three
// below. "stopped" is at index 2, so from_text turns it into value 2 and to_text turns value 2
// back into "stopped". Inserting or reordering entries on one side alone would change the meaning
// of records already saved.
constexpr std::array<std::string_view, 7> kStatusTexts = {"starting", "running", "stopped", "exited",
                                                          "archived", "failed",  "unknown"};
constexpr std::array<std::string_view, 3> kStopReasonTexts = {
    "stopped_by_context_change", "stopped_by_app_quit", "stopped_after_app_crash"};
constexpr std::array<std::string_view, 2> kPurposeTexts = {"work", "plugin_setup"};
constexpr std::array<std::string_view, 5> kProviderTexts = {"shell", "claude-code", "codex", "cursor",
                                                            "kimi-code"};

// Compares the whole text exactly, case included, and casts the index of the match to the enum. An
// unlisted or empty text gives no value rather than a default.
template <class E, std::size_t N>
std::optional<E> from_text(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The JSON counterpart of from_text: a value that matches no entry comes back as the reader's
// error, which can be reported, instead of as an empty optional.
template <class E, std::size_t N>
Result<E> read_enum(const JsonValue& value, const std::array<std::string_view, N>& texts) {
  auto index = read_json_variant(value, texts);
  if (!index) return index.error();
  return static_cast<E>(*index);
}

// The process identity has separate compact and indented writers, so the depth convention of
// write_record is translated into a choice between them here.
void write_process_identity(const ProcessIdentity& identity, std::string& buf, int depth) {
  if (depth < 0) return write_process_identity_json(identity, buf);
  write_process_identity_json_indented(identity, buf, depth);
}

// A negative depth means compact output; zero or more is the indentation level. Members are
// appended to buf in the order of the calls below, which is also the order of the field table in
// read_terminal_record.
void write_record(const TerminalRecord& r, std::string& buf, int depth) {
  JsonObjectWriter object(buf, depth);
  auto optional_text = [&](std::string_view name, const std::optional<std::string>& text) {
    if (text) {
      object.string(name, *text);
    } else {
      object.null(name);
    }
  };
  // Generic because it serves optionals of different number types: archivedAt is read back as 64
  // bits and exitCode as 32. Both are written through u64.
  auto optional_number = [&](std::string_view name, const auto& number) {
    if (number) {
      object.u64(name, *number);
    } else {
      object.null(name);
    }
  };
  object.string("id", r.id);
  object.string("scopeId", r.scope_id);
  object.string("deviceId", r.device_id);
  object.string("workspaceId", r.workspace_id);
  object.string("channelId", r.channel_id);
  object.string("title", r.title);
  object.string("provider", to_text(r.provider));
  object.string("purpose", to_text(r.purpose));
  object.string("cwd", r.cwd);
  object.string("status", to_text(r.status));
  if (r.stop_reason) {
    object.string("stopReason", to_text(*r.stop_reason));
  } else {
    object.null("stopReason");
  }
  optional_text("providerSessionId", r.provider_session_id);
  object.boolean("providerSessionEstablished", r.provider_session_established);
  object.boolean("resumeCapabilityVerified", r.resume_capability_verified);
  // processId, processIdentity and runNonce are left out entirely when absent, whereas stopReason,
  // archivedAt and the other optionals are written as null. The field table marks these three as
  // optional, so a record without them can be read back.
  if (r.process_id) object.u64("processId", *r.process_id);
  if (r.process_identity)
    write_process_identity(*r.process_identity, object.member("processIdentity"), object.nested_depth());
  if (r.run_nonce) object.string("runNonce", *r.run_nonce);
  object.u64("launchGuardVersion", r.launch_guard_version);
  object.u64("createdAt", r.created_at);
  object.u64("updatedAt", r.updated_at);
  optional_number("archivedAt", r.archived_at);
  optional_number("exitCode", r.exit_code);
  optional_text("lastError", r.last_error);
  object.close();
}

}  // namespace

// The index is not checked, here or in the overloads below, so the value must be one of the listed
// enumerators. A status cast from 7 would read past the seven texts.
std::string_view to_text(TerminalStatus value) {
  return kStatusTexts[static_cast<std::size_t>(value)];
}
std::string_view to_text(TerminalStopReason value) {
  return kStopReasonTexts[static_cast<std::size_t>(value)];
}
std::string_view to_text(TerminalPurpose value) {
  return kPurposeTexts[static_cast<std::size_t>(value)];
}
std::string_view to_text(TerminalProvider value) {
  return kProviderTexts[static_cast<std::size_t>(value)];
}

std::optional<TerminalStatus> terminal_status_from_text(std::string_view text) {
  return from_text<TerminalStatus>(kStatusTexts, text);
}
std::optional<TerminalStopReason> terminal_stop_reason_from_text(std::string_view text) {
  return from_text<TerminalStopReason>(kStopReasonTexts, text);
}
std::optional<TerminalPurpose> terminal_purpose_from_text(std::string_view text) {
  return from_text<TerminalPurpose>(kPurposeTexts, text);
}
// Used for the provider field of a record as well as by outside callers, so both accept the same
// texts and report the same errors.
Result<TerminalProvider> read_terminal_provider(const JsonValue& value) {
  return read_enum<TerminalProvider>(value, kProviderTexts);
}

std::optional<TerminalProvider> terminal_provider_from_text(std::string_view text) {
  return from_text<TerminalProvider>(kProviderTexts, text);
}

// The -1 selects the compact form all the way down, including the nested process identity.
void write_terminal_record_json(const TerminalRecord& record, std::string& buf) {
  write_record(record, buf, -1);
}

// A negative depth is raised to 0, because passing it on would silently switch write_record to the
// compact form.
void write_terminal_record_json_indented(const TerminalRecord& record, std::string& buf, int depth) {
  write_record(record, buf, depth < 0 ? 0 : depth);
}

Result<TerminalRecord> read_terminal_record(const JsonValue& value) {
  TerminalRecord r;
  // These helpers build a field reader for one member of r. Capturing the reference parameter
  // binds the reader to that member itself, so it stays usable after the helper has returned, as
  // long as r lives.
  auto text = [](std::string& target) {
    return [&target](const JsonValue& v) { return store(target, read_json_string(v)); };
  };
  auto optional_text = [](std::optional<std::string>& target) {
    return [&target](const JsonValue& v) { return store(target, read_json_optional(v, read_json_string)); };
  };
  auto flag = [](bool& target) {
    return [&target](const JsonValue& v) { return store(target, read_json_bool(v)); };
  };
  // {name, required in the object form, may be cut off by the end of the positional form, reader}
  const std::array<JsonField, 23> fields = {{
      {"id", Presence::required, PositionalEnd::refused, text(r.id)},
      {"scopeId", Presence::optional, PositionalEnd::allowed, text(r.scope_id)},
      {"deviceId", Presence::optional, PositionalEnd::allowed, text(r.device_id)},
      {"workspaceId", Presence::required, PositionalEnd::refused, text(r.workspace_id)},
      {"channelId", Presence::required, PositionalEnd::refused, text(r.channel_id)},
      {"title", Presence::required, PositionalEnd::refused, text(r.title)},
      {"provider", Presence::required, PositionalEnd::refused,
       [&](const JsonValue& v) { return store(r.provider, read_terminal_provider(v)); }},
      {"purpose", Presence::optional, PositionalEnd::allowed,
       [&](const JsonValue& v) { return store(r.purpose, read_enum<TerminalPurpose>(v, kPurposeTexts)); }},
      {"cwd", Presence::required, PositionalEnd::refused, text(r.cwd)},
      {"status", Presence::required, PositionalEnd::refused,
       [&](const JsonValue& v) { return store(r.status, read_enum<TerminalStatus>(v, kStatusTexts)); }},
      {"stopReason", Presence::optional, PositionalEnd::allowed,
       [&](const JsonValue& v) {
         // read_json_optional expects a reader that takes only the value, so the lambda supplies
         // the text table read_enum needs as well.
         return store(r.stop_reason, read_json_optional(v, [](const JsonValue& x) {
                        return read_enum<TerminalStopReason>(x, kStopReasonTexts);
                      }));
       }},
      {"providerSessionId", Presence::optional, PositionalEnd::refused, optional_text(r.provider_session_id)},
      {"providerSessionEstablished", Presence::optional, PositionalEnd::allowed,
       flag(r.provider_session_established)},
      {"resumeCapabilityVerified", Presence::optional, PositionalEnd::allowed,
       flag(r.resume_capability_verified)},
      {"processId", Presence::optional, PositionalEnd::allowed,
       [&](const JsonValue& v) { return store(r.process_id, read_json_optional(v, read_json_u32)); }},
      {"processIdentity", Presence::optional, PositionalEnd::allowed,
       [&](const JsonValue& v) {
         return store(r.process_identity, read_json_optional(v, read_process_identity));
       }},
      {"runNonce", Presence::optional, PositionalEnd::allowed, optional_text(r.run_nonce)},
      {"launchGuardVersion", Presence::optional, PositionalEnd::allowed,
       [&](const JsonValue& v) { return store(r.launch_guard_version, read_json_u8(v)); }},
      {"createdAt", Presence::required, PositionalEnd::refused,
       [&](const JsonValue& v) { return store(r.created_at, read_json_u64(v)); }},
      {"updatedAt", Presence::required, PositionalEnd::refused,
       [&](const JsonValue& v) { return store(r.updated_at, read_json_u64(v)); }},
      {"archivedAt", Presence::optional, PositionalEnd::refused,
       [&](const JsonValue& v) { return store(r.archived_at, read_json_optional(v, read_json_u64)); }},
      {"exitCode", Presence::optional, PositionalEnd::refused,
       [&](const JsonValue& v) { return store(r.exit_code, read_json_optional(v, read_json_u32)); }},
      {"lastError", Presence::optional, PositionalEnd::refused, optional_text(r.last_error)},
  }};
  // The readers fill r as they go, so a failure can leave it half filled; returning the error
  // drops it and no partial record gets out.
  if (auto read = read_json_struct(value, "TerminalRecord", fields); !read) return read.error();
  return r;
}

// Syntax errors and field errors both reach the caller unchanged, without a prefix telling them
// apart.
Result<TerminalRecord> parse_terminal_record(std::string_view json_text) {
  auto parsed = parse_json(json_text);
  if (!parsed) return parsed.error();
  return read_terminal_record(*parsed);
}

}  // namespace zentravo::terminals
