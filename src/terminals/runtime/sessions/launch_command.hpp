#pragma once
// What a session launch hands the supervisor, and through it the agent: the agent's program and
// arguments for each provider, the rule a saved provider session id must pass, the launch contract as
// the desktop fills it, and the supervisor's command line with the environment the agent inherits.
//
// Thread affinity: any thread; pure except where a function says it reads the process's environment.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/os/pty.hpp"
#include "terminals/runtime/records/terminal_record.hpp"
#include "terminals/supervisor/launch_contract.hpp"

namespace zentravo::terminals {

// A setup terminal's command: typed into the agent after launch, or, with the shell flag, run in place
// of the agent as `/bin/sh -c TEXT`.
struct PluginSetupCommand {
  std::string text;
  bool run_as_shell_command = false;
};

struct ProviderCommand {
  std::string program;
  std::vector<std::string> args;
  std::string label;  // for messages: "Claude Code", ...
};

// "Terminal", "Claude Code", "Codex", "Cursor", "Kimi Code".
std::string_view provider_label(TerminalProvider provider);

// A saved provider session id for an agent: 1 to 200 bytes, not starting with "-"; claude-code a UUID
// (32 hex digits, hyphenated, in braces, or "urn:uuid:" and hyphenated); codex and cursor an ASCII letter
// or digit followed by letters, digits, "-", ".", "/", ":", "_"; kimi-code and shell none at all.
bool validate_provider_session_id(TerminalProvider provider, std::string_view id);

// Whether a launch continues the record's provider session (claude's --resume, codex's resume) or starts
// the agent afresh.
enum class Resume { no, yes };

// The program and arguments from the provider table: the shell runs $SHELL (else /bin/sh) and claude-code,
// codex and cursor continue or name the record's provider session; a setup command with the shell flag
// replaces the table. Reads SHELL; does not check the session id.
ProviderCommand provider_command(const TerminalRecord& record, Resume resume,
                                 const std::optional<PluginSetupCommand>& setup = std::nullopt);

// The contract as the desktop writes it; `validate_supervisor_launch` checks it.
SupervisorLaunch build_supervisor_launch(const TerminalRecord& record, const std::string& run_nonce,
                                         const ProviderCommand& command);

// The contract checked and encoded for the supervisor's command line (URL-safe Base64 without padding).
// Errors, in this order: the text of `validate_supervisor_launch`; "could not encode terminal launch:
// {e}" when a text in it is not UTF-8, which the supervisor could not read back; "terminal launch
// exceeded its supervisor limit" when the JSON is longer than 65,536 bytes.
Result<std::string> prepare_launch_argument(const SupervisorLaunch& launch);

struct SupervisorCommandInputs {
  std::string executable;       // this executable's full path, which runs as the supervisor
  std::string lease_address;    // "fd:3": the inherited lease, named where an address once stood
  int lease_socket = -1;        // the supervisor's end of the lease, which it inherits
  std::string launch_argument;  // the encoded contract
  std::string run_nonce;
  std::string events_url;  // the runtime's terminal-event endpoint
  std::string events_token;
  std::string search_path;  // the provider search path's text
};

// The agent's environment: `inherited` ("NAME=value" entries) without the variables below, followed by
// PATH, TERM, COLORTERM, ZENTRAVO_TERMINAL_EVENTS_URL, ZENTRAVO_TERMINAL_EVENTS_TOKEN,
// ZENTRAVO_TERMINAL_ID, ZENTRAVO_CHANNEL_ID, ZENTRAVO_WORKSPACE_ID, ZENTRAVO_TERMINAL_RUN_NONCE and
// ZENTRAVO_TERMINAL_HOOK_BIN (the target of /proc/self/exe), in this order. When this executable's path
// cannot be read, ZENTRAVO_TERMINAL_HOOK_BIN is left out, also when it was inherited: a stale one would
// send the agent's hooks to another program.
std::vector<std::string> agent_environment(const TerminalRecord& record,
                                           const SupervisorCommandInputs& inputs,
                                           const std::vector<std::string>& inherited);

// `executable --terminal-supervisor ADDRESS CONTRACT NONCE` in the record's folder, holding the lease's
// end, with the agent's environment built from `inherited`.
platform::PtyCommand build_supervisor_command(const TerminalRecord& record,
                                              const SupervisorCommandInputs& inputs,
                                              const std::vector<std::string>& inherited);

// This process's environment as "NAME=value" entries, in its order.
std::vector<std::string> current_environment();

}  // namespace zentravo::terminals
