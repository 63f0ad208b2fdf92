#pragma once
// An interactive `zentravo-harness` for tests: requests are written one line at a time and the lines it
// prints are collected as they come, so a test can wait for an answer, an app event or a channel message
// while the desktop keeps running. Ending the session closes the harness's input (its exit path) and
// kills it should it not end in time.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace zentravo::testing {

class HarnessSession {
 public:
  using Json = nlohmann::json;

  // `env` changes the inherited environment (nullopt removes a variable); `args` follow the program's name;
  // a non-empty `working_folder` is where the program starts.
  HarnessSession(const std::string& program, const std::map<std::string, std::optional<std::string>>& env,
                 const std::vector<std::string>& args = {}, const std::string& working_folder = {}) {
    ::signal(SIGPIPE, SIG_IGN);
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
      if (v) {
        merged[k] = *v;
      } else {
        merged.erase(k);
      }
    }
    std::vector<std::string> strings;
    for (const auto& [k, v] : merged) strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (!working_folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_folder.c_str());
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  HarnessSession(const HarnessSession&) = delete;
  HarnessSession& operator=(const HarnessSession&) = delete;
  ~HarnessSession() { finish(std::chrono::seconds(15)); }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // For a program that does not end with its input.
  void send_signal(int signal_number) {
    if (pid_ > 0) ::kill(pid_, signal_number);
  }

  // Closes the input and waits for the exit; kills the harness when it does not end within `limit`.
  // The exit status, or -1 when it had to be killed.
  int finish(std::chrono::milliseconds limit) {
    if (input_ >= 0) {
      ::close(input_);
      input_ = -1;
    }
    if (pid_ <= 0) return exit_code_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      read_available(50);
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      exit_code_ = -1;
    }
    if (output_ >= 0) {
      ::close(output_);
      output_ = -1;
    }
    return exit_code_;
  }

  // Sends a request and returns its id.
  int send(const std::string& command, const Json& args = Json::object()) {
    return send_text(command, args.dump());
  }
  // Sends a request whose arguments are `args_json` exactly as written (so a member may repeat), and
  // returns its id.
  int send_text(const std::string& command, const std::string& args_json) {
    const int id = ++last_id_;
    send_line("{\"id\":" + std::to_string(id) + ",\"cmd\":" + Json(command).dump() +
              ",\"args\":" + args_json + "}");
    return id;
  }
  // Sends one request line exactly as written (its id, if any, is the caller's to choose).
  void send_line(const std::string& request) {
    const std::string line = request + "\n";
    std::size_t done = 0;
    while (done < line.size() && input_ >= 0) {
      ssize_t n = ::write(input_, line.data() + done, line.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }

  // The first line that satisfies `match`, waiting up to `limit`; lines stay collected either way.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& match,
                               std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return wait_in(lines_, match, limit);
  }
  // The same over every line as text, JSON or not.
  std::optional<std::string> wait_for_text(const std::function<bool(const std::string&)>& match,
                                           std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return wait_in(text_lines_, match, limit);
  }

  // The answer to request `id`: {"ok":...} or {"err":...}.
  Json answer(int id, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto line = wait_for([id](const Json& j) { return j.contains("id") && j["id"] == id; }, limit);
    return line ? *line : Json{{"err", "<no answer>"}};
  }
  Json call(const std::string& command, const Json& args = Json::object()) {
    return answer(send(command, args));
  }

  const std::vector<Json>& lines() const { return lines_; }
  // Every line printed so far as text, JSON or not (read up to now; see `wait_for`).
  const std::vector<std::string>& text_lines() const { return text_lines_; }

 private:
  template <class Line>
  std::optional<Line> wait_in(const std::vector<Line>& lines, const std::function<bool(const Line&)>& match,
                              std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t checked = 0;
    while (true) {
      for (; checked < lines.size(); ++checked) {
        if (match(lines[checked])) return lines[checked];
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || output_ < 0) return std::nullopt;
      read_available(static_cast<int>(std::min<long>(left.count(), 200)));
    }
  }

  void read_available(int timeout_ms) {
    if (output_ < 0) return;
    pollfd fd{output_, POLLIN, 0};
    if (::poll(&fd, 1, timeout_ms) <= 0) return;
    char buf[65536];
    ssize_t n = ::read(output_, buf, sizeof buf);
    if (n <= 0) {
      ::close(output_);
      output_ = -1;
      return;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
      text_lines_.push_back(pending_.substr(start, nl - start));
      Json parsed = Json::parse(text_lines_.back(), nullptr, false);
      if (!parsed.is_discarded()) lines_.push_back(std::move(parsed));
    }
    pending_.erase(0, start);
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int exit_code_ = -1;
  int last_id_ = 0;
  std::string pending_;
  std::vector<Json> lines_;
  std::vector<std::string> text_lines_;
};

}  // namespace zentravo::testing
