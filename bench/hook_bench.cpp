// The hook bridge and the terminal-event endpoint under load.
//
// HookRoundTrip: the real hook process posting one non-blocking event to an endpoint served in this
// process and exiting, beside starting /bin/true and the hook process refusing at once (no endpoint
// variables), which shows how much of the round trip is process start alone.
//
// EndpointLoad: 128 questions waiting at once, then a burst of 2,000 non-blocking events from 16
// clients; every event must be accepted (202) and recorded, every question then answered (200). Memory
// and threads of this process are reported before and during the load.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/app.hpp"
#include "platform/tcp_listener.hpp"
#include "terminals/runtime/event_endpoint.hpp"
#include "terminals/runtime/provider_questions.hpp"

extern char** environ;

namespace {

using namespace zentravo;
using namespace zentravo::terminals;

constexpr const char* kTerminal = "11111111-1111-4111-8111-111111111111";
constexpr const char* kToken = "bench-token";

// A runtime with one live codex terminal and its endpoint on a loopback port.
struct Desktop {
  std::shared_ptr<platform::App> app =
      std::make_shared<platform::App>(std::make_shared<platform::AppContext>());
  std::shared_ptr<TerminalRuntime> runtime;
  std::shared_ptr<TerminalEventReceiver> receiver;
  int port = 0;

  Desktop() {
    app->start_runtime(4);
    TerminalRuntimeConfig config;
    config.app = app;
    config.enabled = true;
    config.terminal_device_id = "device-1";
    config.history_path = "/nonexistent/terminals.json";  // no event here saves the history
    runtime = std::make_shared<TerminalRuntime>(std::move(config));
    TerminalRecord r;
    r.id = kTerminal;
    r.scope_id = "scope";
    r.device_id = "device-1";
    r.workspace_id = "ws";
    r.channel_id = "ch";
    r.provider = TerminalProvider::codex;
    r.status = TerminalStatus::running;
    runtime->records().put(r);
    runtime->sessions().set_token_for_test(kTerminal, kToken);
    runtime->sessions().insert_for_test(kTerminal, std::make_shared<TerminalSession>());
    auto listener = platform::bind_loopback_listener();
    (void)platform::set_nonblocking(listener->get());
    const std::string address = *platform::local_address(listener->get());
    port = std::stoi(address.substr(address.rfind(':') + 1));
    receiver = spawn_terminal_event_receiver(app->runtime(), std::move(*listener), runtime);
  }
  ~Desktop() {
    receiver->stop();
    app->stop_runtime();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/v1/terminal-events"; }
};

// User and system CPU time of the programs `run` waited for, in milliseconds: unlike wall time it
// hardly moves with the load of a shared machine.
double g_child_cpu_ms = 0;
long g_child_max_rss_kib = 0;  // the largest resident size among them

// Starts a program with this environment plus `extra`, feeds `input`, waits for it; its exit code.
int run(const std::vector<std::string>& argv, const std::vector<std::string>& extra,
        const std::string& input) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  env_strings.insert(env_strings.end(), extra.begin(), extra.end());
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  if (rc == 0 && !input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  if (rc != 0) return -1;
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  g_child_cpu_ms += (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                    (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  g_child_max_rss_kib = std::max(g_child_max_rss_kib, usage.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_StartBinTrue(benchmark::State& state) {
  g_child_cpu_ms = 0;
  g_child_max_rss_kib = 0;
  for (auto _ : state) {
    if (run({"/bin/true"}, {}, "") != 0) state.SkipWithError("/bin/true failed");
  }
  state.counters["child_cpu_ms"] = g_child_cpu_ms / static_cast<double>(state.iterations());
  state.counters["child_max_rss_kib"] = static_cast<double>(g_child_max_rss_kib);
}
BENCHMARK(BM_StartBinTrue)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_HookRefusesAtOnce(benchmark::State& state) {
  g_child_cpu_ms = 0;
  g_child_max_rss_kib = 0;
  for (auto _ : state) {
    if (run({ZENTRAVO_DESKTOP_BIN, "--terminal-hook", "--provider", "codex"}, {}, "") != 0) {
      state.SkipWithError("hook failed");
    }
  }
  state.counters["child_cpu_ms"] = g_child_cpu_ms / static_cast<double>(state.iterations());
  state.counters["child_max_rss_kib"] = static_cast<double>(g_child_max_rss_kib);
}
BENCHMARK(BM_HookRefusesAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_HookRoundTrip(benchmark::State& state) {
  g_child_cpu_ms = 0;
  g_child_max_rss_kib = 0;
  Desktop desktop;
  const std::vector<std::string> env = {"ZENTRAVO_TERMINAL_EVENTS_URL=" + desktop.url(),
                                        std::string("ZENTRAVO_TERMINAL_EVENTS_TOKEN=") + kToken,
                                        std::string("ZENTRAVO_TERMINAL_ID=") + kTerminal};
  const std::string input = R"({"hook_event_name":"Notification","session_id":"s","message":"hello"})";
  for (auto _ : state) {
    if (run({ZENTRAVO_DESKTOP_BIN, "--terminal-hook", "--provider", "codex"}, env, input) != 0) {
      state.SkipWithError("hook failed");
    }
  }
  state.counters["child_cpu_ms"] = g_child_cpu_ms / static_cast<double>(state.iterations());
  state.counters["child_max_rss_kib"] = static_cast<double>(g_child_max_rss_kib);

  std::lock_guard g(desktop.runtime->received_events_lock);
  if (desktop.runtime->received_events.size() != std::min<std::size_t>(state.iterations(), 4096)) {
    state.SkipWithError("an event was lost");
  }
}
BENCHMARK(BM_HookRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// Everything a delivery does but the desktop's part: the connection is refused.
void BM_HookWithoutDesktop(benchmark::State& state) {
  g_child_cpu_ms = 0;
  g_child_max_rss_kib = 0;
  const std::vector<std::string> env = {"ZENTRAVO_TERMINAL_EVENTS_URL=http://127.0.0.1:0/v1/terminal-events",
                                        std::string("ZENTRAVO_TERMINAL_EVENTS_TOKEN=") + kToken,
                                        std::string("ZENTRAVO_TERMINAL_ID=") + kTerminal};
  const std::string input = R"({"hook_event_name":"Notification","session_id":"s","message":"hello"})";
  for (auto _ : state) {
    if (run({ZENTRAVO_DESKTOP_BIN, "--terminal-hook", "--provider", "codex"}, env, input) != 0) {
      state.SkipWithError("hook failed");
    }
  }
  state.counters["child_cpu_ms"] = g_child_cpu_ms / static_cast<double>(state.iterations());
  state.counters["child_max_rss_kib"] = static_cast<double>(g_child_max_rss_kib);
}
BENCHMARK(BM_HookWithoutDesktop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// ------------------------------------------------------------------------------------------------

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string request_for(const std::string& id, const std::string& kind) {
  const std::string body = R"({"schema":"zentravo.terminal-event.v1","id":")" + id +
                           R"(","occurredAt":"2026-01-01T00:00:00+00:00","provider":"codex","kind":")" +
                           kind + R"(","blocking":false,"terminal":{"id":")" + kTerminal +
                           R"("},"session":{},"event":{"tool_use_id":")" + id + R"("}})";
  return "POST /v1/terminal-events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
         std::string(kToken) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// The status of the answer, read until the server closes; -1 on failure.
int read_status(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  if (got.size() < 12) return -1;
  return std::stoi(got.substr(9, 3));
}

long status_field_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

void BM_EndpointLoad(benchmark::State& state) {
  constexpr int kWaiting = 128;
  constexpr int kClients = 16;
  constexpr int kBurst = 2000;
  for (auto _ : state) {
    state.PauseTiming();
    Desktop desktop;
    const long rss_before = status_field_kib("VmRSS:");
    const long threads_before = status_field_kib("Threads:");

    std::vector<int> waiting;
    for (int i = 0; i < kWaiting; ++i) {
      const int fd = connect_loopback(desktop.port);
      const std::string request = request_for("q-" + std::to_string(i), "input.permission-requested");
      (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      waiting.push_back(fd);
    }
    for (;;) {
      std::lock_guard g(desktop.runtime->pending_decisions_lock);
      if (desktop.runtime->pending_decisions.size() == kWaiting) break;
    }
    state.ResumeTiming();

    std::atomic<int> accepted{0};
    std::vector<std::thread> clients;
    const auto started = std::chrono::steady_clock::now();
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int i = c; i < kBurst; i += kClients) {
          const int fd = connect_loopback(desktop.port);
          const std::string request = request_for("n-" + std::to_string(i), "input.attention-requested");
          (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
          if (read_status(fd) == 202) ++accepted;
          ::close(fd);
        }
      });
    }
    for (auto& t : clients) t.join();
    const double burst_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.PauseTiming();
    const long rss_during = status_field_kib("VmRSS:");
    const long threads_during = status_field_kib("Threads:");

    int answered = 0;
    for (int i = 0; i < kWaiting; ++i) {
      auto entry = take_pending_decision_entry(*desktop.runtime, "q-" + std::to_string(i));
      if (entry && send_provider_decision(entry->decision_sender, ProviderDecision{"allow", {}, {}})) {
        if (read_status(waiting[i]) == 200) ++answered;
      }
      ::close(waiting[i]);
    }
    std::size_t received = 0;
    {
      std::lock_guard g(desktop.runtime->received_events_lock);
      received = desktop.runtime->received_events.size();
    }
    if (accepted != kBurst || answered != kWaiting || received != kBurst + kWaiting) {
      state.SkipWithError("events were lost");
    }
    state.counters["burst_events_per_s"] = kBurst / burst_s;
    state.counters["accepted"] = accepted.load();
    state.counters["answered"] = answered;
    state.counters["rss_before_kib"] = static_cast<double>(rss_before);
    state.counters["rss_during_kib"] = static_cast<double>(rss_during);
    state.counters["threads_before"] = static_cast<double>(threads_before);
    state.counters["threads_during"] = static_cast<double>(threads_during);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EndpointLoad)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
