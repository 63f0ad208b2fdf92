// The helper modes' cost and the terminal-event endpoint under load.
//
// Hook start: the real hook process refusing at once (no endpoint variables), posting one non-blocking
// event to an endpoint served in this process, and with the connection refused, each measured in the
// same run as bench_minimal, a C++ program that only starts and ends, linked with the same C++ runtime.
// The summary at the end gives each against it (wall and CPU time, peak resident memory).
//
// ResidentHelpers: the proportional memory (PSS) of a supervisor and its watchdog beside a running
// terminal, and of bench_minimal waiting, from /proc/PID/smaps_rollup.
//
// EndpointLoad: 128 questions waiting at once, then a burst of 2,000 non-blocking events from 16
// clients; every event must be accepted (202) and recorded, every question then answered (200). Memory
// and threads of this process are reported before and during the load.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/uuid.hpp"
#include "platform/desktop/app.hpp"
#include "platform/os/tcp_listener.hpp"
#include "terminals/runtime/questions/event_endpoint.hpp"
#include "terminals/runtime/questions/provider_questions.hpp"
#include "terminals/supervisor/launch_contract.hpp"
#include "terminals/supervisor/supervisor_lease.hpp"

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

struct StartFigures {
  double wall_ms = 0;  // per run
  double cpu_ms = 0;   // per run
  long peak_kib = 0;   // the program's own peak resident memory
};
std::map<std::string, StartFigures> g_start;  // by benchmark, its last repetition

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
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The program's own peak, measured by bench_peak (a child spawned from here would count this process's
// memory as its own).
long own_peak_kib(const std::vector<std::string>& argv, const std::vector<std::string>& extra,
                  const std::string& input) {
  char path[] = "/tmp/zentravo-bench-peak-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return -1;
  ::close(fd);
  std::vector<std::string> measured = {ZENTRAVO_BENCH_PEAK_BIN, path};
  measured.insert(measured.end(), argv.begin(), argv.end());
  const double cpu = g_child_cpu_ms;
  const int code = run(measured, extra, input);
  g_child_cpu_ms = cpu;
  long peak = -1;
  std::ifstream(path) >> peak;
  ::unlink(path);
  return code == 0 ? peak : -1;
}

// Runs `argv` once per iteration and records its figures under `name`.
void measure_start(benchmark::State& state, const char* name, const std::vector<std::string>& argv,
                   const std::vector<std::string>& extra = {}, const std::string& input = {}) {
  g_child_cpu_ms = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (run(argv, extra, input) != 0) state.SkipWithError("the program failed");
  }
  const double wall_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  const double runs = static_cast<double>(state.iterations());
  StartFigures figures{wall_ms / runs, g_child_cpu_ms / runs, own_peak_kib(argv, extra, input)};
  g_start[name] = figures;
  state.counters["child_cpu_ms"] = figures.cpu_ms;
  state.counters["child_peak_kib"] = static_cast<double>(figures.peak_kib);
}

// ZENTRAVO_BENCH_DESKTOP_BIN measures another build of the executable (an older one, say) in its place.
std::string desktop_binary() {
  const char* other = std::getenv("ZENTRAVO_BENCH_DESKTOP_BIN");
  return other != nullptr && *other != '\0' ? other : ZENTRAVO_DESKTOP_BIN;
}

std::vector<std::string> hook_args() {
  return {desktop_binary(), "--terminal-hook", "--provider", "codex"};
}
const std::string kHookInput = R"({"hook_event_name":"Notification","session_id":"s","message":"hello"})";

std::vector<std::string> hook_env(const std::string& url) {
  return {"ZENTRAVO_TERMINAL_EVENTS_URL=" + url, std::string("ZENTRAVO_TERMINAL_EVENTS_TOKEN=") + kToken,
          std::string("ZENTRAVO_TERMINAL_ID=") + kTerminal};
}

void BM_StartMinimal(benchmark::State& state) {
  measure_start(state, "minimal", {ZENTRAVO_BENCH_MINIMAL_BIN});
}
BENCHMARK(BM_StartMinimal)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_HookRefusesAtOnce(benchmark::State& state) {
  measure_start(state, "hook refusing at once", hook_args());
}
BENCHMARK(BM_HookRefusesAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_HookRoundTrip(benchmark::State& state) {
  Desktop desktop;
  measure_start(state, "hook round trip", hook_args(), hook_env(desktop.url()), kHookInput);
  // Every run was recorded, the one that measured the peak included.
  if (desktop.runtime->questions().received_count() != std::min<std::size_t>(state.iterations() + 1, 4096)) {
    state.SkipWithError("an event was lost");
  }
}
BENCHMARK(BM_HookRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// Everything a delivery does but the desktop's part: the connection is refused.
void BM_HookWithoutDesktop(benchmark::State& state) {
  measure_start(state, "hook, connection refused", hook_args(),
                hook_env("http://127.0.0.1:0/v1/terminal-events"), kHookInput);
}
BENCHMARK(BM_HookWithoutDesktop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// ------------------------------------------------------------------------------------------------

struct Memory {
  long pss_kib = -1;
  long rss_kib = -1;
  long private_kib = -1;
};

Memory memory_of(pid_t pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  std::string unit;
  long private_clean = 0, private_dirty = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    if (!(fields >> key >> value)) continue;
    if (key == "Pss:") m.pss_kib = value;
    if (key == "Rss:") m.rss_kib = value;
    if (key == "Private_Clean:") private_clean = value;
    if (key == "Private_Dirty:") private_dirty = value;
  }
  m.private_kib = private_clean + private_dirty;
  return m;
}

pid_t spawn_in_new_session(std::vector<std::string> args, int stdin_fd, int inherited_socket = -1) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // The lease's end at descriptor 3, as the desktop hands it over; a copy above 3 first, so that the
  // dup2 (which clears close-on-exec) never meets itself.
  const int inherited = inherited_socket >= 0 ? ::fcntl(inherited_socket, F_DUPFD_CLOEXEC, 100) : -1;
  if (inherited >= 0) posix_spawn_file_actions_adddup2(&fa, inherited, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (inherited >= 0) ::close(inherited);
  return pid;
}

// The live process whose command line holds `marker`, or 0.
pid_t process_naming(const std::string& marker) {
  pid_t found = 0;
  DIR* dir = ::opendir("/proc");
  while (const dirent* e = dir ? ::readdir(dir) : nullptr) {
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid <= 1 || pid == ::getpid()) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(marker) != std::string::npos) found = pid;
  }
  if (dir) ::closedir(dir);
  return found;
}

void report(benchmark::State& state, const char* who, const Memory& m) {
  state.counters[std::string(who) + "_pss_kib"] = static_cast<double>(m.pss_kib);
  state.counters[std::string(who) + "_rss_kib"] = static_cast<double>(m.rss_kib);
  state.counters[std::string(who) + "_private_kib"] = static_cast<double>(m.private_kib);
}

// A terminal as the desktop runs it: a supervisor holding its lease, its watchdog, and the agent (a
// shell that sleeps) started; beside them bench_minimal waiting on a pipe.
void BM_ResidentHelpers(benchmark::State& state) {
  for (auto _ : state) {
    const std::string nonce = "bench-" + new_uuid_v4();
    SupervisorLaunch launch;
    launch.terminal_id = new_uuid_v4();
    launch.scope_id = "scope";
    launch.run_nonce = nonce;
    launch.program = "/bin/sh";
    launch.args = {"-c", "sleep 60; :"};
    auto listener = open_supervisor_listener(launch.terminal_id, nonce);
    if (!listener) {
      state.SkipWithError("no supervisor listener");
      return;
    }
    const pid_t supervisor = spawn_in_new_session(
        {desktop_binary(), "--terminal-supervisor", listener->address, encode_launch_argument(launch), nonce},
        -1, listener->supervisor_end.get());
    auto lease = accept_supervisor_lease(*listener);
    release_supervisor_listener(*listener);
    int hold[2];
    const bool piped = ::pipe2(hold, O_CLOEXEC) == 0;
    const pid_t minimal = piped ? spawn_in_new_session({ZENTRAVO_BENCH_MINIMAL_BIN, "wait"}, hold[0]) : -1;
    if (!lease || !authorize_provider_launch(lease->get(), nonce) || minimal < 0) {
      state.SkipWithError("the terminal did not start");
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const pid_t watchdog = process_naming("guard-" + nonce);
      report(state, "supervisor", memory_of(supervisor));
      report(state, "watchdog", memory_of(watchdog));
      report(state, "minimal", memory_of(minimal));
    }
    if (piped) {
      ::close(hold[0]);
      ::close(hold[1]);
    }
    if (const pid_t watchdog = process_naming("guard-" + nonce); watchdog > 0) ::kill(watchdog, SIGKILL);
    if (supervisor > 0) {
      ::kill(-supervisor, SIGKILL);
      ::waitpid(supervisor, nullptr, 0);
    }
    if (minimal > 0) ::waitpid(minimal, nullptr, 0);
  }
}
BENCHMARK(BM_ResidentHelpers)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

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
    while (desktop.runtime->questions().pending_count() != kWaiting) {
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
      auto entry = desktop.runtime->questions().take_pending("q-" + std::to_string(i));
      if (entry && send_provider_decision(entry->decision_sender, ProviderDecision{"allow", {}, {}})) {
        if (read_status(waiting[i]) == 200) ++answered;
      }
      ::close(waiting[i]);
    }
    const std::size_t received = desktop.runtime->questions().received_count();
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

// Each hook run against bench_minimal, from the figures of this run.
void print_start_summary() {
  const auto base = g_start.find("minimal");
  if (base == g_start.end()) return;
  std::printf("\n%-28s %10s %8s %10s %8s %10s\n", "against bench_minimal", "wall ms", "ratio", "cpu ms",
              "ratio", "peak KiB");
  for (const auto& [name, f] : g_start) {
    std::printf("%-28s %10.2f %8.2f %10.2f %8.2f %10ld\n", name.c_str(), f.wall_ms,
                f.wall_ms / base->second.wall_ms, f.cpu_ms, f.cpu_ms / base->second.cpu_ms, f.peak_kib);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_start_summary();
  return 0;
}
