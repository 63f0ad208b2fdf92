#pragma once
// Which agent command-line tools are installed and whether each can resume an exact provider session;
// and the executable search path that agents are looked up and started with: the inherited PATH
// followed by the per-user install folders, de-duplicated.
//
// Thread affinity: any thread; blocking (the file system, and up to four probe processes of 2 s each).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "terminals/runtime/records/terminal_record.hpp"

namespace zentravo::terminals {

struct TerminalProviderInfo {
  std::string provider;    // "claude-code", ...
  std::string label;       // "Claude Code", ...
  std::string executable;  // the bare name, never where it was found
  bool installed = false;
  bool supports_exact_resume = false;
  bool event_bridge_ready = false;
  bool operator==(const TerminalProviderInfo&) const = default;
};

// The agent providers in the order detection reports them.
inline constexpr TerminalProvider kDetectedProviders[] = {TerminalProvider::claude_code,
                                                          TerminalProvider::codex, TerminalProvider::cursor,
                                                          TerminalProvider::kimi_code};

// The compact JSON array of the results, six keys each in declared order.
std::string write_provider_infos_json(const std::vector<TerminalProviderInfo>& infos);

// What the search path is made of; `provider_search_path()` reads them from the environment.
struct SearchPathInputs {
  std::optional<std::string> path;         // PATH
  std::optional<std::string> home;         // HOME
  std::optional<std::string> userprofile;  // USERPROFILE, used only when HOME is unset
  std::optional<std::string> appdata;      // APPDATA
};

// The search path's text form: the folders of PATH, then under the home folder (HOME, else USERPROFILE)
// .local/bin, .cargo/bin, .npm-global/bin, .local/share/pnpm, .volta/bin, .bun/bin, .asdf/shims,
// .mise/shims and "bin" of each entry of .nvm/versions/node, then APPDATA's "npm"; each folder once, at
// its first position (repeated and trailing "/" make no difference), joined with ":". A home folder or
// APPDATA that is not an absolute path adds nothing. Never fails; when
// a folder cannot be written into a PATH (it holds ":"), the text is the inherited PATH, or "" when
// PATH is unset.
std::string provider_search_path();
std::string provider_search_path(const SearchPathInputs& inputs);

// The folders of a PATH text in order; "" gives none, an empty entry is an empty folder name.
std::vector<std::string> split_search_path(std::string_view text);

// Whether `name` is an executable regular file (links followed): looked up in each folder of the search
// path in order, or taken as it is when it holds a "/". An empty name is never found.
bool find_executable_on_path(std::string_view name, std::string_view search_path);

// How long a resume probe may take, all steps included; tests shorten it.
struct ProbeLimits {
  std::chrono::milliseconds deadline{2000};
  std::chrono::milliseconds poll_interval{20};
};

// Runs the provider's help command (claude "--help", codex "resume --help", cursor-agent "--help") with
// the search path as PATH and standard input from /dev/null, and looks for the resume marker in what it
// printed. False for kimi-code and shell (never run), and for a tool that cannot start, exits with a
// code other than 0, prints no marker, or has not exited by the deadline. Both pipes are read while the
// tool runs, every step ends at the deadline, and there the tool's process group is killed, so neither a
// large help text nor a process the tool left holding its pipes can keep the caller waiting longer.
bool probe_exact_resume_support(TerminalProvider provider, std::string_view search_path,
                                const ProbeLimits& limits = {});

// One provider's result; no process is started for a tool that is not installed.
TerminalProviderInfo detect_provider(std::string_view search_path, TerminalProvider provider,
                                     const ProbeLimits& limits = {});

}  // namespace zentravo::terminals
