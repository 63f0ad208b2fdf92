#pragma once
// WebKitWebDriver for end-to-end tests: the server started on a free loopback port in a session of its
// own (so the desktop it launches and the web view's processes end with it), and the few WebDriver
// commands the tests send, as plain HTTP and JSON through libcurl.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace zentravo::testing {

constexpr const char* kWebDriverProgram = "WebKitWebDriver";

// The driver's full path on PATH, empty when it is not installed.
inline std::string find_webdriver() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / kWebDriverProgram;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return "";
}

struct WebDriverReply {
  long status = 0;       // 0 when no HTTP answer came
  nlohmann::json value;  // the reply's "value" member
  std::string failure;   // the transport's error text, empty when an answer came
};

class WebDriver {
 public:
  // Starts the driver with `env` over the test's own environment (nullopt removes a variable); its
  // standard error, and that of everything it launches, goes to `log`. `error()` says why it failed.
  WebDriver(const std::string& program, const std::map<std::string, std::optional<std::string>>& env,
            std::filesystem::path log)
      : log_(std::move(log)) {
    port_ = free_loopback_port();
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv(*e);
      if (const auto eq = kv.find('='); eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
      if (v) {
        merged[k] = *v;
      } else {
        merged.erase(k);
      }
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{program, "--port=" + std::to_string(port_), "--host=127.0.0.1"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      pid_ = -1;
      error_ = "the driver could not be started";
      return;
    }
    // Ready once it answers its status; a driver that never does fails the test in bounded time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      const WebDriverReply status = send("GET", "/status", std::nullopt, std::chrono::seconds(2));
      if (status.status == 200 && status.value.value("ready", false)) return;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        error_ = "the driver ended at start: " + log_text();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error_ = "the driver did not become ready: " + log_text();
  }

  ~WebDriver() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  const std::string& error() const { return error_; }

  std::string log_text() const {
    std::ifstream in(log_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Whether a live process whose command name starts with `command` runs in the driver's session, as
  // the desktop it starts and the web view's processes do.
  bool session_runs(std::string_view command) const {
    if (pid_ <= 0) return false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(entry.path() / "stat");
      std::ostringstream text;
      text << in.rdbuf();  // a process may leave /proc while it is read
      const std::string stat = text.str();
      const auto open = stat.find('(');
      const auto close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      if (!std::string_view(stat).substr(open + 1, close - open - 1).starts_with(command)) continue;
      std::istringstream fields(stat.substr(close + 2));
      char state = 0;
      long parent = 0, group = 0, session = 0;
      fields >> state >> parent >> group >> session;
      if (session == pid_ && state != 'Z') return true;
    }
    return false;
  }

  // One WebDriver command; `body` nullopt sends none.
  WebDriverReply send(const std::string& method, const std::string& path,
                      const std::optional<nlohmann::json>& body, std::chrono::milliseconds limit) const {
    WebDriverReply reply;
    CURL* curl = curl_easy_init();
    if (!curl) {
      reply.failure = "curl_easy_init failed";
      return reply;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    const std::string payload = body ? body->dump() : std::string();
    std::string received;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (body) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
          static_cast<std::string*>(out)->append(data, size * count);
          return size * count;
        });
    const CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) {
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
      const auto parsed = nlohmann::json::parse(received, nullptr, false);
      reply.value = parsed.is_object() && parsed.contains("value") ? parsed["value"] : nlohmann::json();
    } else {
      reply.failure = curl_easy_strerror(rc);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
  }

  // A new session whose browser is `binary` started with `args`.
  WebDriverReply new_session(const std::string& binary, const std::vector<std::string>& args,
                             std::chrono::milliseconds limit) const {
    const nlohmann::json capabilities = {
        {"capabilities",
         {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
    return send("POST", "/session", capabilities, limit);
  }

  // Runs `script` as an asynchronous script: it ends by calling its last argument with its result.
  WebDriverReply execute_async(const std::string& session, const std::string& script,
                               std::chrono::milliseconds limit) const {
    return send("POST", "/session/" + session + "/execute/async",
                nlohmann::json{{"script", script}, {"args", nlohmann::json::array()}}, limit);
  }

  // The first element `css` selects once it exists, its reference empty when none did within `limit`.
  std::string wait_for_element(const std::string& session, const std::string& css,
                               std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      const WebDriverReply found =
          send("POST", "/session/" + session + "/element",
               nlohmann::json{{"using", "css selector"}, {"value", css}}, std::chrono::seconds(10));
      if (found.status == 200 && found.value.is_object() && !found.value.empty()) {
        return found.value.begin().value().get<std::string>();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    return "";
  }

  // The text a person sees in what `css` selects (its `innerText`, trimmed) once `accept` takes it, or the
  // last text seen (empty when nothing was selected) when `limit` passes first. Read by a script: the
  // driver's own element text is empty for a line cut short with an ellipsis, though the line shows.
  template <class Accept>
  std::string wait_for_text(const std::string& session, const std::string& css, Accept accept,
                            std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const nlohmann::json request = {
        {"script", "const e = document.querySelector(arguments[0]); return e ? e.innerText.trim() : null;"},
        {"args", {css}}};
    std::string seen;
    do {
      const WebDriverReply text =
          send("POST", "/session/" + session + "/execute/sync", request, std::chrono::seconds(10));
      if (text.status == 200 && text.value.is_string()) {
        seen = text.value.get<std::string>();
        if (accept(seen)) return seen;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    return seen;
  }

  // Clicks what `css` selects once it exists; the WebDriver reply, or a status 0 with the reason.
  WebDriverReply click(const std::string& session, const std::string& css,
                       std::chrono::milliseconds limit) const {
    const std::string element = wait_for_element(session, css, limit);
    if (element.empty()) return {0, {}, "no element " + css};
    return send("POST", "/session/" + session + "/element/" + element + "/click", nlohmann::json::object(),
                std::chrono::seconds(10));
  }

  // Empties the text field `css` selects.
  WebDriverReply clear(const std::string& session, const std::string& css,
                       std::chrono::milliseconds limit) const {
    const std::string element = wait_for_element(session, css, limit);
    if (element.empty()) return {0, {}, "no element " + css};
    return send("POST", "/session/" + session + "/element/" + element + "/clear", nlohmann::json::object(),
                std::chrono::seconds(10));
  }

  // Types `text` into what `css` selects as key presses, as a person would (WebDriver key codes such as
  // "\uE009" for Control are held until the end of the text).
  WebDriverReply type(const std::string& session, const std::string& css, const std::string& text,
                      std::chrono::milliseconds limit) const {
    const std::string element = wait_for_element(session, css, limit);
    if (element.empty()) return {0, {}, "no element " + css};
    return send("POST", "/session/" + session + "/element/" + element + "/value",
                nlohmann::json{{"text", text}}, std::chrono::seconds(10));
  }

 private:
  static unsigned short free_loopback_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
    return acceptor.local_endpoint().port();
  }

  std::filesystem::path log_;
  unsigned short port_ = 0;
  pid_t pid_ = -1;
  std::string error_;
};

}  // namespace zentravo::testing
