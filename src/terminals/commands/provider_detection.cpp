#include "terminals/commands/provider_detection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/json_writer.hpp"
#include "common/text.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "terminals/commands/command_frame.hpp"
#include "terminals/runtime/terminal_guards.hpp"

extern char** environ;

namespace zentravo::terminals {
namespace {

using platform::UniqueFd;

struct ProviderRow {
  TerminalProvider provider;
  std::string_view executable;
  std::string_view label;
  std::vector<std::string> probe_args;
};

const ProviderRow* provider_row(TerminalProvider provider) {
  static const ProviderRow rows[] = {
      {TerminalProvider::claude_code, "claude", "Claude Code", {"--help"}},
      {TerminalProvider::codex, "codex", "Codex", {"resume", "--help"}},
      {TerminalProvider::cursor, "cursor-agent", "Cursor", {"--help"}},
      {TerminalProvider::kimi_code, "kimi", "Kimi Code", {}},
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

bool is_executable_file(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> locate_executable(std::string_view name, std::string_view search_path) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (is_executable_file(path)) return path;
    return std::nullopt;
  }
  for (const std::string& folder : split_search_path(search_path)) {
    std::string candidate = folder.empty() ? std::string(name) : folder + "/" + std::string(name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// --- the probe process ------------------------------------------------------------------------------

// A help text is a few kilobytes; past this the pipes are still drained, but the bytes are dropped.
constexpr std::size_t kProbeOutputLimit = 4 * 1024 * 1024;

struct ProbeChild {
  pid_t pid = -1;
  UniqueFd out;
  UniqueFd err;
};

std::optional<ProbeChild> start_probe(const std::string& program, const std::vector<std::string>& args,
                                      std::string_view search_path) {
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("PATH=")) env_text.emplace_back(*e);
  }
  env_text.push_back("PATH=" + std::string(search_path));
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);
  if (::fcntl(out_read.get(), F_SETFL, O_NONBLOCK) != 0 || ::fcntl(err_read.get(), F_SETFL, O_NONBLOCK) != 0) {
    return std::nullopt;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so the deadline can stop the tool together with anything it started; default
  // signal dispositions and an empty mask, whatever the desktop's threads have set.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::nullopt;
  return ProbeChild{pid, std::move(out_read), std::move(err_read)};
}

// Reads what is there now; false once the writer side is closed (or the pipe failed).
bool drain_pipe(int fd, std::string& into) {
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      const std::size_t room = kProbeOutputLimit - std::min(into.size(), kProbeOutputLimit);
      into.append(buffer, std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

bool contains_marker(TerminalProvider provider, const std::string& text) {
  // The markers are ASCII, and decoding invalid UTF-8 with replacement never touches an ASCII byte, so
  // the raw bytes answer exactly as the decoded text would.
  if (provider == TerminalProvider::codex) return ascii_lowercase(text).find("resume") != std::string::npos;
  return text.find("--resume") != std::string::npos;
}

}  // namespace

std::string write_provider_infos_json(const std::vector<TerminalProviderInfo>& infos) {
  std::string buf;
  JsonArrayWriter array(buf);
  for (const TerminalProviderInfo& info : infos) {
    JsonObjectWriter object(array.element());
    object.string("provider", info.provider);
    object.string("label", info.label);
    object.string("executable", info.executable);
    object.boolean("installed", info.installed);
    object.boolean("supportsExactResume", info.supports_exact_resume);
    object.boolean("eventBridgeReady", info.event_bridge_ready);
    object.close();
  }
  array.close();
  return buf;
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
  return provider_search_path(SearchPathInputs{env_value("PATH"), env_value("HOME"), env_value("USERPROFILE"),
                                               env_value("APPDATA")});
}

std::string provider_search_path(const SearchPathInputs& inputs) {
  static constexpr std::string_view kUserFolders[] = {
      ".local/bin", ".cargo/bin", ".npm-global/bin", ".local/share/pnpm",
      ".volta/bin", ".bun/bin",   ".asdf/shims",     ".mise/shims",
  };
  std::vector<std::string> folders = split_search_path(inputs.path.value_or(""));

  // An empty HOME would turn the per-user folders into folders relative to wherever the desktop runs.
  std::optional<std::string> home = inputs.home ? inputs.home : inputs.userprofile;
  if (home && !home->empty()) {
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
  if (inputs.appdata) folders.push_back((std::filesystem::path(*inputs.appdata) / "npm").string());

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
  return locate_executable(name, search_path).has_value();
}

bool probe_exact_resume_support(TerminalProvider provider, std::string_view search_path,
                                const ProbeLimits& limits) {
  const ProviderRow* row = provider_row(provider);
  if (row == nullptr || provider == TerminalProvider::kimi_code) return false;
  // Resolved against the search path, as the child's own PATH would resolve it.
  auto program = locate_executable(row->executable, search_path);
  if (!program) return false;

  const auto deadline = std::chrono::steady_clock::now() + limits.deadline;
  auto child = start_probe(*program, row->probe_args, search_path);
  if (!child) return false;

  // The pipes are drained while the tool runs: a help text larger than the pipe buffer would otherwise
  // block it until the deadline. Every step, reads included, ends at the deadline, because a process the
  // tool started may hold the pipes open long after the tool itself has exited.
  std::string out, err;
  bool out_open = true, err_open = true;
  std::optional<int> exit_code;
  bool timed_out = false;
  while (true) {
    if (!exit_code) {
      siginfo_t info{};
      // WNOWAIT leaves the exited tool unreaped, so its pid, which is also its group's id, cannot be
      // reused before the group is signalled below.
      if (::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno == EINTR) continue;
        return false;  // our own child cannot be polled: nothing about it can be trusted, not even its pid
      }
      if (info.si_pid == child->pid) exit_code = info.si_code == CLD_EXITED ? info.si_status : -1;
    }
    if (exit_code && !out_open && !err_open) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      timed_out = true;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                      std::chrono::milliseconds(1);
    const auto wait = exit_code ? left : std::min(left, limits.poll_interval);
    pollfd fds[2] = {{out_open ? child->out.get() : -1, POLLIN, 0}, {err_open ? child->err.get() : -1, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(wait.count())) < 0 && errno != EINTR) {
      timed_out = true;
      break;
    }
    if (out_open && fds[0].revents != 0) out_open = drain_pipe(child->out.get(), out);
    if (err_open && fds[1].revents != 0) err_open = drain_pipe(child->err.get(), err);
  }

  if (timed_out) (void)platform::signal_process_group(child->pid, SIGKILL);
  int status = 0;
  while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A tool that has not exited by the deadline gives no answer. One that exited in time answers by what
  // it printed until then, even when something it left behind kept the pipes open.
  if (!exit_code || *exit_code != 0) return false;
  return contains_marker(provider, out + "\n" + err);
}

TerminalProviderInfo detect_provider(std::string_view search_path, TerminalProvider provider,
                                     const ProbeLimits& limits) {
  TerminalProviderInfo info;
  info.provider = std::string(to_text(provider));
  if (const ProviderRow* row = provider_row(provider)) {
    info.label = std::string(row->label);
    info.executable = std::string(row->executable);
  }
  info.installed = find_executable_on_path(info.executable, search_path);
  if (info.installed) {
    info.supports_exact_resume = probe_exact_resume_support(provider, search_path, limits);
    info.event_bridge_ready = platform::current_executable_path().has_value();
  }
  return info;
}

Result<std::vector<TerminalProviderInfo>> detect_providers(TerminalRuntime& runtime, const ProbeLimits& limits) {
  if (auto enabled = ensure_terminals_enabled(runtime.enabled); !enabled) return enabled.error();
  {
    std::lock_guard operation(runtime.operation_lock);
    if (auto principal = require_terminal_principal(runtime); !principal) return principal.error();
  }
  const std::string search_path = provider_search_path();

  // Each thread owns its copies, so one still probing after the caller gave up harms nothing.
  std::vector<std::future<TerminalProviderInfo>> results;
  try {
    for (TerminalProvider provider : kDetectedProviders) {
      std::packaged_task<TerminalProviderInfo()> task(
          [path = search_path, provider, limits] { return detect_provider(path, provider, limits); });
      results.push_back(task.get_future());
      std::thread(std::move(task)).detach();
    }
  } catch (const std::system_error& e) {
    return fail(std::string(kWorkerFailure) + e.what());
  }
  std::vector<TerminalProviderInfo> infos;
  for (auto& result : results) {
    try {
      infos.push_back(result.get());
    } catch (...) {
      return fail("terminal provider detection worker failed");
    }
  }
  return infos;
}

}  // namespace zentravo::terminals
