#include "terminals/runtime/provider_detection.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/json_writer.hpp"
#include "common/text.hpp"
#include "platform/os/captured_process.hpp"
#include "platform/os/process.hpp"
#include "platform/os/pty.hpp"
#include "terminals/runtime/sessions/launch_command.hpp"

namespace zentravo::terminals {
namespace {

struct ProviderRow {
  TerminalProvider provider;
  std::string_view executable;
  std::vector<std::string> probe_args;  // none: never run
};

const ProviderRow* provider_row(TerminalProvider provider) {
  static const ProviderRow rows[] = {
      {TerminalProvider::claude_code, "claude", {"--help"}},
      {TerminalProvider::codex, "codex", {"resume", "--help"}},
      {TerminalProvider::cursor, "cursor-agent", {"--help"}},
      {TerminalProvider::kimi_code, "kimi", {}},
  };
  for (const ProviderRow& row : rows) {
    if (row.provider == provider) return &row;
  }
  return nullptr;
}

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Two spellings of one folder compare equal: repeated and trailing "/" and inner "." components make no
// difference; letter case does.
std::string folder_key(std::string_view folder) {
  std::string key = folder.starts_with('/') ? "/" : "";
  bool first = true;
  while (!folder.empty()) {
    const std::size_t slash = folder.find('/');
    const std::string_view part = folder.substr(0, slash);
    folder.remove_prefix(slash == std::string_view::npos ? folder.size() : slash + 1);
    if (part.empty()) continue;
    if (part == "." && !(first && key.empty())) continue;
    if (!key.empty() && key.back() != '/') key += '/';
    key += part;
    first = false;
  }
  return key;
}

bool contains_marker(TerminalProvider provider, const std::string& text) {
  // The markers are ASCII, and decoding invalid UTF-8 with replacement never touches an ASCII byte, so
  // the raw bytes answer exactly as the decoded text would.
  if (provider == TerminalProvider::codex) return ascii_lowercase(text).find("resume") != std::string::npos;
  return text.find("--resume") != std::string::npos;
}

}  // namespace

std::string write_provider_infos_json(const std::vector<TerminalProviderInfo>& infos) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const TerminalProviderInfo& info : infos) {
    array.push_back({{"provider", info.provider},
                     {"label", info.label},
                     {"executable", info.executable},
                     {"installed", info.installed},
                     {"supportsExactResume", info.supports_exact_resume},
                     {"eventBridgeReady", info.event_bridge_ready}});
  }
  return write_json(array);
}

std::vector<std::string> split_search_path(std::string_view text) {
  std::vector<std::string> folders;
  if (text.empty()) return folders;
  while (true) {
    const std::size_t colon = text.find(':');
    folders.emplace_back(text.substr(0, colon));
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  return folders;
}

std::string provider_search_path() {
  return provider_search_path(
      SearchPathInputs{env_value("PATH"), env_value("HOME"), env_value("USERPROFILE"), env_value("APPDATA")});
}

std::string provider_search_path(const SearchPathInputs& inputs) {
  static constexpr std::string_view kUserFolders[] = {
      ".local/bin", ".cargo/bin", ".npm-global/bin", ".local/share/pnpm",
      ".volta/bin", ".bun/bin",   ".asdf/shims",     ".mise/shims",
  };
  std::vector<std::string> folders = split_search_path(inputs.path.value_or(""));

  // A HOME (or APPDATA) that is empty or relative would turn the per-user folders into folders relative
  // to wherever the desktop happens to run, where anyone who can write there could plant an agent.
  const auto absolute = [](const std::optional<std::string>& folder) {
    return folder && std::filesystem::path(*folder).is_absolute();
  };
  std::optional<std::string> home = inputs.home ? inputs.home : inputs.userprofile;
  if (absolute(home)) {
    const std::filesystem::path base(*home);
    for (std::string_view relative : kUserFolders) folders.push_back((base / relative).string());
    std::error_code ec;
    std::filesystem::directory_iterator versions(base / ".nvm/versions/node", ec);
    if (!ec) {
      for (auto end = std::filesystem::directory_iterator(); versions != end; versions.increment(ec)) {
        folders.push_back((versions->path() / "bin").string());
      }
    }
  }
  if (absolute(inputs.appdata)) folders.push_back((std::filesystem::path(*inputs.appdata) / "npm").string());

  std::vector<std::string> unique;
  std::vector<std::string> keys;
  for (std::string& folder : folders) {
    std::string key = folder_key(folder);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(std::move(key));
    unique.push_back(std::move(folder));
  }

  std::string text;
  for (std::size_t i = 0; i < unique.size(); ++i) {
    // A PATH has no way to quote its separator.
    if (unique[i].find(':') != std::string::npos) return inputs.path.value_or("");
    if (i > 0) text += ':';
    text += unique[i];
  }
  return text;
}

bool find_executable_on_path(std::string_view name, std::string_view search_path) {
  if (name.empty()) return false;
  // The same lookup the probe and the terminal's own start make, so "installed" never names a file
  // that starting by the bare name would not reach.
  const auto found = platform::resolve_program(name, search_path);
  return found && platform::is_executable_file(*found);
}

bool probe_exact_resume_support(TerminalProvider provider, std::string_view search_path,
                                const ProbeLimits& limits) {
  const ProviderRow* row = provider_row(provider);
  if (row == nullptr || row->probe_args.empty()) return false;  // kimi-code and shell are never run

  platform::CapturedRunRequest request;
  request.program = std::string(row->executable);
  request.args = row->probe_args;
  request.path = std::string(search_path);
  request.deadline = std::chrono::steady_clock::now() + limits.deadline;
  request.poll_interval = limits.poll_interval;
  const auto run = platform::run_captured(request);
  // A tool that could not start, could not be watched, or was still running at the deadline gives no
  // answer. One that ended in time answers by what it printed until then, even when something it left
  // behind kept the pipes open until the deadline.
  if (!run || !run->exit_code || *run->exit_code != 0) return false;
  return contains_marker(provider, run->standard_output + "\n" + run->standard_error);
}

TerminalProviderInfo detect_provider(std::string_view search_path, TerminalProvider provider,
                                     const ProbeLimits& limits) {
  TerminalProviderInfo info;
  info.provider = std::string(to_text(provider));
  if (const ProviderRow* row = provider_row(provider)) {
    info.label = std::string(provider_label(provider));
    info.executable = std::string(row->executable);
  }
  info.installed = find_executable_on_path(info.executable, search_path);
  if (info.installed) {
    info.supports_exact_resume = probe_exact_resume_support(provider, search_path, limits);
    info.event_bridge_ready = platform::current_executable_path().has_value();
  }
  return info;
}

}  // namespace zentravo::terminals
