#pragma once
// The persisted description of one terminal and its JSON forms: the compact `TerminalSummary` of IPC
// results and events, the indented form inside terminals.json (same member rules), and the one reader that
// accepts both the object and the positional form.
//
// Records are plain values with no locks of their own; TerminalRecords keeps them and hands out copies.
// Thread affinity: any thread; everything here is pure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_reader.hpp"
#include "common/result.hpp"
#include "terminals/watchdog/identity_record.hpp"

namespace zentravo::terminals {

enum class TerminalStatus { starting, running, stopped, exited, archived, failed, unknown };
enum class TerminalStopReason { stopped_by_context_change, stopped_by_app_quit, stopped_after_app_crash };
enum class TerminalPurpose { work, plugin_setup };
enum class TerminalProvider { shell, claude_code, codex, cursor, kimi_code };

// The texts, case-sensitive: "starting", "stopped_by_app_quit", "plugin_setup", "claude-code", ...
std::string_view to_text(TerminalStatus value);
std::string_view to_text(TerminalStopReason value);
std::string_view to_text(TerminalPurpose value);
std::string_view to_text(TerminalProvider value);

std::optional<TerminalStatus> terminal_status_from_text(std::string_view text);
std::optional<TerminalStopReason> terminal_stop_reason_from_text(std::string_view text);
std::optional<TerminalPurpose> terminal_purpose_from_text(std::string_view text);
std::optional<TerminalProvider> terminal_provider_from_text(std::string_view text);
// A provider written as its text in a request or a record; the error names the texts it may be.
Result<TerminalProvider> read_terminal_provider(const JsonValue& value);

// The 23 fields in declaration order, which is also the JSON member order. The JSON names are the
// camelCase forms given after each member.
struct TerminalRecord {
  std::string id;                                       // id
  std::string scope_id;                                 // scopeId
  std::string device_id;                                // deviceId
  std::string workspace_id;                             // workspaceId
  std::string channel_id;                               // channelId
  std::string title;                                    // title
  TerminalProvider provider = TerminalProvider::shell;  // provider
  TerminalPurpose purpose = TerminalPurpose::work;      // purpose
  std::string cwd;                                      // cwd
  TerminalStatus status = TerminalStatus::starting;     // status
  std::optional<TerminalStopReason> stop_reason;        // stopReason
  std::optional<std::string> provider_session_id;       // providerSessionId
  bool provider_session_established = false;            // providerSessionEstablished
  bool resume_capability_verified = false;              // resumeCapabilityVerified
  std::optional<std::uint32_t> process_id;              // processId
  std::optional<ProcessIdentity> process_identity;      // processIdentity
  std::optional<std::string> run_nonce;                 // runNonce
  std::uint8_t launch_guard_version = 0;                // launchGuardVersion
  std::uint64_t created_at = 0;                         // createdAt
  std::uint64_t updated_at = 0;                         // updatedAt
  std::optional<std::uint64_t> archived_at;             // archivedAt
  std::optional<std::uint32_t> exit_code;               // exitCode
  std::optional<std::string> last_error;                // lastError

  bool operator==(const TerminalRecord&) const = default;
};

// Appends the compact TerminalSummary: no white space; `processId`, `processIdentity` and `runNonce`
// left out when absent; every other absent optional written as null.
void write_terminal_record_json(const TerminalRecord& record, std::string& buf);

// The same members in the history file's indented layout; `depth` is the indentation level of the line on
// which the record's "{" stands (inside terminals.json's `terminals` array: 2).
void write_terminal_record_json_indented(const TerminalRecord& record, std::string& buf, int depth);

// Reads a record from a parsed value, object or positional form, by the reading rules.
// The error is the reader's text with its line and column.
Result<TerminalRecord> read_terminal_record(const JsonValue& value);

// Parse one document (only white space may follow) and read it.
Result<TerminalRecord> parse_terminal_record(std::string_view json_text);

}  // namespace zentravo::terminals
