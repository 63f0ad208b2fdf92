/*
 * Turns a terminal record into two nested command lines: the agent's program and arguments, and
 * the supervisor's, which carries them as one encoded argument. provider_command picks the agent,
 * build_supervisor_launch copies that choice into the contract with the record's ids and the
 * nonce, and prepare_launch_argument checks and encodes it. The caller hands the encoded text back
 * in SupervisorCommandInputs, from which build_supervisor_command makes the final command with the
 * environment of agent_environment. The functions keep no state between calls.
 */
#include "terminals/runtime/sessions/launch_command.hpp"

#include <array>
#include <cstdlib>

#include "common/text.hpp"
#include "common/uuid.hpp"
#include "platform/os/process.hpp"

extern char** environ;

namespace zentravo::terminals {
namespace {

constexpr std::size_t kMaxProviderSessionIdBytes = 200;

// Compares ranges directly instead of calling std::isalnum, so the locale has no say and a
// negative char, as in a UTF-8 sequence, is simply false.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A variable counts only when it is set to valid UTF-8; an empty program name is no program either.
std::optional<std::string> usable_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || !is_valid_utf8(value)) return std::nullopt;
  // Copied, because the text getenv points to belongs to the environment and a later change there
  // may invalidate it.
  return std::string(value);
}

// The names agent_environment sets itself. A name pushed there but absent here would appear twice
// when inherited, with the old value first, where a lookup usually stops.
constexpr std::array<std::string_view, 10> kAgentVariables = {
    "PATH",
    "TERM",
    "COLORTERM",
    "ZENTRAVO_TERMINAL_EVENTS_URL",
    "ZENTRAVO_TERMINAL_EVENTS_TOKEN",
    "ZENTRAVO_TERMINAL_ID",
    "ZENTRAVO_CHANNEL_ID",
    "ZENTRAVO_WORKSPACE_ID",
    "ZENTRAVO_TERMINAL_RUN_NONCE",
    "ZENTRAVO_TERMINAL_HOOK_BIN",
};

bool is_agent_variable(std::string_view entry) {
  // Without '=', find gives npos and the whole entry is the name. Names are compared in full:
  // "PATH=/bin" matches, "MANPATH=/man" does not.
  const std::string_view name = entry.substr(0, entry.find('='));
  for (std::string_view variable : kAgentVariables) {
    if (name == variable) return true;
  }
  return false;
}

}  // namespace

std::string_view provider_label(TerminalProvider provider) {
  switch (provider) {
    case TerminalProvider::shell:
      return "Terminal";
    case TerminalProvider::claude_code:
      return "Claude Code";
    case TerminalProvider::codex:
      return "Codex";
    case TerminalProvider::cursor:
      return "Cursor";
    case TerminalProvider::kimi_code:
      return "Kimi Code";
  }
  return "Terminal";
}

bool validate_provider_session_id(TerminalProvider provider, std::string_view id) {
  // The empty test must come first, since front() on an empty view is undefined. A leading "-" is
  // refused because the id becomes an argument of its own, which the agent could read as an
  // option.
  if (id.empty() || id.size() > kMaxProviderSessionIdBytes || id.front() == '-') return false;
  switch (provider) {
    case TerminalProvider::claude_code:
      return parses_as_uuid(id);
    case TerminalProvider::codex:
    case TerminalProvider::cursor:
      // The first character has the narrower rule: "a/b:1" passes, while "/a" and ".a" fail
      // although both characters are allowed further on.
      if (!is_ascii_alnum(id.front())) return false;
      for (char c : id) {
        if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '/' && c != ':' && c != '_') return false;
      }
      return true;
    case TerminalProvider::kimi_code:
    case TerminalProvider::shell:
      return false;
  }
  return false;
}

ProviderCommand provider_command(const TerminalRecord& record, Resume resume_session,
                                 const std::optional<PluginSetupCommand>& setup) {
  const bool resume = resume_session == Resume::yes;
  ProviderCommand command;
  command.label = std::string(provider_label(record.provider));
  // Decided before the provider switch, so the session id and resume_session have no effect here;
  // the label still names the record's provider. A setup without the flag changes nothing in this
  // function.
  if (setup && setup->run_as_shell_command) {
    command.program = "/bin/sh";
    // The text stays one argument, so sh does the splitting and quoting.
    command.args = {"-c", setup->text};
    return command;
  }
  const std::optional<std::string>& id = record.provider_session_id;
  switch (record.provider) {
    case TerminalProvider::shell:
      command.program = usable_env("SHELL").value_or("/bin/sh");
      break;
    case TerminalProvider::claude_code:
      command.program = "claude";
      // Claude is given the id on a fresh start too, so a later resume can name the same session:
      // "--session-id X" first, "--resume X" afterwards. Codex and cursor get theirs on a resume
      // alone and otherwise start without arguments.
      if (id) command.args = {resume ? "--resume" : "--session-id", *id};
      break;
    case TerminalProvider::codex:
      command.program = "codex";
      if (id && resume) command.args = {"resume", *id};
      break;
    case TerminalProvider::cursor:
      command.program = "cursor-agent";
      if (id && resume) command.args = {"--resume", *id};
      break;
    case TerminalProvider::kimi_code:
      command.program = "kimi";
      break;
  }
  return command;
}

SupervisorLaunch build_supervisor_launch(const TerminalRecord& record, const std::string& run_nonce,
                                         const ProviderCommand& command) {
  SupervisorLaunch launch;
  launch.version = 1;
  launch.terminal_id = record.id;
  launch.scope_id = record.scope_id;
  launch.run_nonce = run_nonce;
  launch.program = command.program;
  launch.args = command.args;
  return launch;
}

Result<std::string> prepare_launch_argument(const SupervisorLaunch& launch) {
  if (auto valid = validate_supervisor_launch(launch); !valid) return valid.error();
  bool utf8 = is_valid_utf8(launch.terminal_id) && is_valid_utf8(launch.scope_id) &&
              is_valid_utf8(launch.run_nonce) && is_valid_utf8(launch.program);
  for (const std::string& arg : launch.args) utf8 = utf8 && is_valid_utf8(arg);
  if (!utf8) return fail("could not encode terminal launch: a text was not valid UTF-8");
  // The limit applies to the JSON before encoding: 65,536 bytes pass, and become 87,382 characters
  // of unpadded Base64.
  if (write_supervisor_launch_json(launch).size() > kMaxLaunchBytes) {
    return fail("terminal launch exceeded its supervisor limit");
  }
  return encode_launch_argument(launch);
}

std::vector<std::string> agent_environment(const TerminalRecord& record,
                                           const SupervisorCommandInputs& inputs,
                                           const std::vector<std::string>& inherited) {
  std::vector<std::string> env;
  env.reserve(inherited.size() + kAgentVariables.size());
  for (const std::string& entry : inherited) {
    // Drops every inherited copy of a name, duplicates included, so the values pushed below are
    // the only ones the agent sees.
    if (!is_agent_variable(entry)) env.push_back(entry);
  }
  env.push_back("PATH=" + inputs.search_path);
  env.push_back("TERM=xterm-256color");
  env.push_back("COLORTERM=truecolor");
  env.push_back("ZENTRAVO_TERMINAL_EVENTS_URL=" + inputs.events_url);
  env.push_back("ZENTRAVO_TERMINAL_EVENTS_TOKEN=" + inputs.events_token);
  env.push_back("ZENTRAVO_TERMINAL_ID=" + record.id);
  env.push_back("ZENTRAVO_CHANNEL_ID=" + record.channel_id);
  env.push_back("ZENTRAVO_WORKSPACE_ID=" + record.workspace_id);
  env.push_back("ZENTRAVO_TERMINAL_RUN_NONCE=" + inputs.run_nonce);
  if (auto self = platform::current_executable_path()) env.push_back("ZENTRAVO_TERMINAL_HOOK_BIN=" + *self);
  return env;
}

platform::PtyCommand build_supervisor_command(const TerminalRecord& record,
                                              const SupervisorCommandInputs& inputs,
                                              const std::vector<std::string>& inherited) {
  platform::PtyCommand command;
  command.program = inputs.executable;
  // The agent's own arguments travel inside launch_argument, so they cannot mix with the
  // supervisor's options.
  command.args = {"--terminal-supervisor", inputs.lease_address, inputs.launch_argument, inputs.run_nonce};
  command.cwd = record.cwd;
  command.env = agent_environment(record, inputs, inherited);
  command.inherited_socket = inputs.lease_socket;
  return command;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  // The array ends with a null pointer. No other thread may change the environment during this
  // walk.
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace zentravo::terminals
