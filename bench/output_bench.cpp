// Terminal output throughput and latency: a stand-in agent writes to its pseudo terminal, read once by a
// plain read loop and once through a launched session's output pump (journal frames flushed to stable
// storage once per batch, ring, one attach channel), side by side in one run.
//
//   BM_PlainReadLoop/BM_PumpThroughput  256 MiB (ZENTRAVO_BENCH_MIB to change), bytes/s from the first byte
//                                       read to the last; the pump's journal flushes counted
//   BM_PlainLatency/BM_PumpLatency      small writes (one timestamp line every 10 ms): from the agent's
//                                       write to the reader or subscriber, median and 99th percentile
//   BM_JournalFrame/BM_JournalBatch     one 4 KiB frame, and a batch of sixteen, as the pump writes them
//
// At the end a summary sets the pump beside the plain read: the throughput ratio (the aim is at least
// 50 %) and the small-write latency against one journal flush plus 1 ms, measured in the same run.
//
// The pump runs in a real session: the desktop executable (found beside this benchmark's folder) as
// supervisor and crash watchdog. The journal lives under ZENTRAVO_BENCH_DIR, else /var/tmp.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "common/uuid.hpp"
#include "platform/desktop/ipc.hpp"
#include "platform/os/process.hpp"
#include "platform/os/pty.hpp"
#include "platform/os/sys.hpp"
#include "terminals/runtime/records/terminal_history.hpp"
#include "terminals/runtime/scrollback/scrollback_journal.hpp"
#include "terminals/runtime/sessions/launch_command.hpp"
#include "terminals/runtime/sessions/output_pump.hpp"
#include "terminals/runtime/sessions/session_launch.hpp"
#include "terminals/runtime/transitions/transition_executor.hpp"

namespace {

using namespace zentravo;
using namespace zentravo::terminals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunkFileBytes = 1024 * 1024;
constexpr std::size_t kLineBytes = 80;  // 79 letters and a line feed; the terminal writes CR LF
constexpr int kLatencyTicks = 300;

// The agent turns echo off, says it is ready and waits for a line on its terminal, so that the reader is
// in place before the first measured byte is written.
constexpr const char* kAgent = R"(#!/bin/sh
stty -echo
echo ready
read go
case "$BENCH_MODE" in
  bulk)
    i=0
    while [ "$i" -lt "$BENCH_MIB" ]; do cat "$BENCH_CHUNK"; i=$((i+1)); done ;;
  ticks)
    i=0
    while [ "$i" -lt "$BENCH_TICKS" ]; do date +%s%N; sleep 0.01; i=$((i+1)); done ;;
esac
)";

std::int64_t realtime_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What the summary compares, filled in by the benchmarks that ran.
struct Figures {
  double plain_bytes_per_second = 0;
  double pump_bytes_per_second = 0;
  double plain_latency_us = 0;
  double pump_latency_us = 0;
  double journal_frame_us = 0;
  double journal_batch_us = 0;
  double journal_paced_us = 0;
};
Figures& figures() {
  static Figures f;
  return f;
}

double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

int bench_mib() {
  const char* text = std::getenv("ZENTRAVO_BENCH_MIB");
  return text ? std::max(1, std::atoi(text)) : 256;
}

// A folder with the stand-in agent first on PATH, a 1 MiB chunk of text, and a data folder.
struct Workspace {
  std::filesystem::path root;
  Workspace() {
    const char* base = std::getenv("ZENTRAVO_BENCH_DIR");
    root = std::filesystem::path(base ? base : "/var/tmp") / ("zentravo-output-bench-" + new_uuid_v4());
    std::filesystem::create_directories(root / "bin");
    std::filesystem::create_directories(root / "data" / "terminal-scrollback");
    std::ofstream(root / "bin" / "codex") << kAgent;
    ::chmod((root / "bin" / "codex").c_str(), 0755);
    std::string chunk;
    for (std::size_t i = 0; chunk.size() < kChunkFileBytes; ++i) {
      chunk += static_cast<char>('a' + i % 26);
      if (chunk.size() % kLineBytes == kLineBytes - 1) chunk += '\n';
    }
    chunk.resize(kChunkFileBytes);
    std::ofstream(root / "chunk", std::ios::binary) << chunk;
    newlines_per_chunk = static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
    ::setenv("PATH", ((root / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("BENCH_CHUNK", (root / "chunk").c_str(), 1);
    ::setenv("BENCH_MIB", std::to_string(bench_mib()).c_str(), 1);
    ::setenv("BENCH_TICKS", std::to_string(kLatencyTicks).c_str(), 1);
  }
  ~Workspace() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  // What the terminal delivers for the whole run: every LF becomes CR LF.
  std::uint64_t expected_bytes() const {
    return std::uint64_t(bench_mib()) * (kChunkFileBytes + newlines_per_chunk);
  }
  std::size_t newlines_per_chunk = 0;
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

// Counts what arrives: bytes, first and last arrival, and the timestamp lines of the latency run.
class Receiver {
 public:
  void add(std::string_view bytes) {
    const auto now = Clock::now();
    const std::int64_t wall = realtime_ns();
    std::lock_guard guard(lock_);
    if (!armed_) {
      text_.append(bytes);
      if (text_.find("ready\r\n") != std::string::npos) {
        armed_ = true;
        text_.clear();
        changed_.notify_all();
      }
      return;
    }
    if (received_ == 0) first_ = now, first_size_ = bytes.size();
    received_ += bytes.size();
    ++chunks_;
    last_ = now;
    if (collect_ticks_) {
      text_.append(bytes);
      std::size_t eol;
      while ((eol = text_.find('\n')) != std::string::npos) {
        const std::string line = text_.substr(0, eol);
        text_.erase(0, eol + 1);
        const long long sent = std::atoll(line.c_str());
        if (sent > 0) latencies_.push_back(double(wall - sent) / 1000.0);
      }
    }
    changed_.notify_all();
  }
  bool wait_armed(std::chrono::seconds limit) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return armed_; });
  }
  bool wait_for(std::uint64_t bytes, std::chrono::seconds limit) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return received_ >= bytes; });
  }
  bool wait_for_ticks(std::size_t count, std::chrono::seconds limit) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return latencies_.size() >= count; });
  }
  double seconds() const { return std::chrono::duration<double>(last_ - first_).count(); }
  std::uint64_t timed_bytes() const { return received_ - first_size_; }
  std::uint64_t received() const { return received_; }
  std::uint64_t chunks() const { return chunks_; }
  std::vector<double> latencies() {
    std::lock_guard guard(lock_);
    return latencies_;
  }
  void collect_ticks() { collect_ticks_ = true; }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::uint64_t received_ = 0;
  std::uint64_t chunks_ = 0;
  std::size_t first_size_ = 0;
  Clock::time_point first_, last_;
  bool collect_ticks_ = false;
  bool armed_ = false;
  std::string text_;
  std::vector<double> latencies_;
};

// The attach channel's far end: decodes each output message, as a window would.
class ReceivingFrontend final : public platform::Frontend {
 public:
  explicit ReceivingFrontend(Receiver& receiver) : receiver_(receiver) {}
  void emit_event(const std::string&, const std::string&) override {}
  void send_channel(std::uint64_t, std::uint64_t, const std::string& message) override {
    static constexpr std::string_view key = "\"dataBase64\":\"";
    static constexpr std::string_view sequence_key = "\"sequence\":";
    const auto start = message.find(key);
    if (start == std::string::npos) return;
    const auto from = start + key.size();
    const auto to = message.find('"', from);
    if (auto bytes = decode_base64(std::string_view(message).substr(from, to - from))) receiver_.add(*bytes);
    if (const auto at = message.find(sequence_key); at != std::string::npos) {
      shown_.store(std::strtoull(message.c_str() + at + sequence_key.size(), nullptr, 10));
    }
  }
  // The newest sequence received: a window acknowledges what it has shown.
  std::uint64_t shown() const { return shown_.load(); }

 private:
  Receiver& receiver_;
  std::atomic<std::uint64_t> shown_{0};
};

double report_latency(benchmark::State& state, std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  state.counters["median_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  state.counters["samples"] = double(samples.size());
  return samples[samples.size() / 2];
}

void report_chunks(benchmark::State& state, const Receiver& receiver) {
  state.counters["chunks"] = double(receiver.chunks());
  if (receiver.chunks() > 0)
    state.counters["mean_chunk_bytes"] = double(receiver.received()) / double(receiver.chunks());
}

// The agent on a plain pseudo terminal, read in 8 KiB reads until the end of output.
void run_plain(benchmark::State& state, const char* mode, Receiver& receiver) {
  ::setenv("BENCH_MODE", mode, 1);
  auto pty = platform::Pty::open({32, 120});
  if (!pty) return state.SkipWithError(pty.error().text.c_str());
  auto reader = pty->clone_reader();
  platform::PtyCommand command{"codex", {}, workspace().root.string(), current_environment()};
  auto child = pty->spawn(command);
  if (!child) return state.SkipWithError(child.error().text.c_str());
  auto writer = pty->take_writer();
  std::vector<char> buffer(kOutputReadBytes);
  bool started = false;
  while (true) {
    auto n = platform::read_pty(reader->get(), buffer);
    if (!n || *n == 0) break;
    receiver.add(std::string_view(buffer.data(), *n));
    if (!started && receiver.wait_armed(std::chrono::seconds(0))) {
      started = true;
      (void)platform::write_pty(writer->get(), "go\r");
    }
  }
  (void)child->wait();
}

// The agent launched as a terminal of a fresh runtime; its output read by the pump.
void run_pump(benchmark::State& state, const char* mode, Receiver& receiver, std::uint64_t bytes) {
  ::setenv("BENCH_MODE", mode, 1);
  const std::filesystem::path data = workspace().root / "data";
  TerminalRuntimeConfig config;
  config.enabled = true;
  config.terminal_device_id = "bench-device";
  config.history_path = data / "terminals.json";
  config.journal_folder = data / "terminal-scrollback";
  auto self = platform::current_executable_path();
  config.supervisor_executable =
      (std::filesystem::path(*self).parent_path().parent_path() / "zentravo-desktop").string();
  auto runtime = std::make_shared<TerminalRuntime>(std::move(config));

  TerminalRecord record;
  record.id = new_uuid_v4();
  record.scope_id = "bench";
  record.device_id = "bench-device";
  record.title = "bench";
  record.provider = TerminalProvider::codex;
  record.cwd = workspace().root.string();
  auto operation = runtime->begin_operation();
  auto launched = launch_terminal_session(runtime, record, std::nullopt, std::nullopt, Resume::no);
  operation.unlock();
  if (!launched) return state.SkipWithError(launched.error().text.c_str());
  std::shared_ptr<TerminalSession> session = runtime->sessions().find(record.id);
  auto frontend = std::make_shared<ReceivingFrontend>(receiver);
  // "ready" may have been written before the channel was subscribed: the snapshot then holds it.
  const OutputSnapshot snapshot =
      subscribe_session_output(*session, record.id, "bench", platform::Channel(frontend, 1));
  if (!receiver.wait_armed(std::chrono::seconds(0))) receiver.add(snapshot.output);
  // The far end acknowledges what it has taken in, as a window does once its emulator has drawn it, so the
  // session keeps sending; from a thread of its own, since the send holds the session's subscriber lock.
  std::jthread acknowledger([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      session->acknowledge("bench", frontend->shown());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  if (!receiver.wait_armed(std::chrono::seconds(60))) return state.SkipWithError("the agent did not start");
  (void)session->write_input("go\r");
  if (bytes > 0 && !receiver.wait_for(bytes, std::chrono::seconds(3600)))
    state.SkipWithError("output incomplete");
  if (bytes == 0 && !receiver.wait_for_ticks(kLatencyTicks, std::chrono::seconds(120))) {
    state.SkipWithError("ticks incomplete");
  }
  const auto settle = runtime->begin_operation();
  (void)settle_terminals_for_transition(*runtime, std::nullopt, TerminalStopReason::stopped_by_app_quit);
}

void BM_PlainReadLoop(benchmark::State& state) {
  for (auto _ : state) {
    Receiver receiver;
    run_plain(state, "bulk", receiver);
    if (receiver.received() != workspace().expected_bytes()) state.SkipWithError("output incomplete");
    state.SetIterationTime(receiver.seconds());
    state.SetBytesProcessed(state.bytes_processed() + std::int64_t(receiver.timed_bytes()));
    report_chunks(state, receiver);
    figures().plain_bytes_per_second = double(receiver.timed_bytes()) / receiver.seconds();
  }
}

// The journal's flushes, counted through the platform layer's call hook: one per batch.
class FlushCounter {
 public:
  FlushCounter() {
    platform::sys::testing::set_failure_hook([this](std::string_view call) {
      if (call == "fdatasync") flushes_.fetch_add(1, std::memory_order_relaxed);
      return platform::sys::testing::InjectedFailure{};
    });
  }
  ~FlushCounter() { platform::sys::testing::set_failure_hook({}); }
  std::uint64_t flushes() const { return flushes_.load(); }

 private:
  std::atomic<std::uint64_t> flushes_{0};
};

void BM_PumpThroughput(benchmark::State& state) {
  for (auto _ : state) {
    Receiver receiver;
    FlushCounter counter;
    run_pump(state, "bulk", receiver, workspace().expected_bytes());
    state.SetIterationTime(receiver.seconds());
    state.SetBytesProcessed(state.bytes_processed() + std::int64_t(receiver.timed_bytes()));
    report_chunks(state, receiver);
    state.counters["flushes"] = double(counter.flushes());
    if (counter.flushes() > 0)
      state.counters["chunks_per_flush"] = double(receiver.chunks()) / counter.flushes();
    figures().pump_bytes_per_second = double(receiver.timed_bytes()) / receiver.seconds();
  }
}

void BM_PlainLatency(benchmark::State& state) {
  for (auto _ : state) {
    Receiver receiver;
    receiver.collect_ticks();
    run_plain(state, "ticks", receiver);
    state.SetIterationTime(receiver.seconds());
    figures().plain_latency_us = report_latency(state, receiver.latencies());
  }
}

void BM_PumpLatency(benchmark::State& state) {
  for (auto _ : state) {
    Receiver receiver;
    receiver.collect_ticks();
    run_pump(state, "ticks", receiver, 0);
    state.SetIterationTime(receiver.seconds());
    figures().pump_latency_us = report_latency(state, receiver.latencies());
  }
}

// Where the pump's time goes: journal frames as the pump writes them (open, append, fdatasync, close), one
// 4 KiB chunk alone and a batch of sixteen back to back, and one timestamp line every 10 ms as the latency
// run writes them (a flush after an idle spell costs more than one in a busy stream); beside the bare write
// and fdatasync of 4 KiB on a file kept open. The paced frame is the flush the latency summary allows.
void BM_JournalFrame(benchmark::State& state) {
  const auto folder = workspace().root / "frames";
  std::filesystem::create_directories(folder);
  const std::string chunk(std::size_t(state.range(0)), 'x');
  const std::vector<std::string_view> chunks(std::size_t(state.range(1)), chunk);
  std::uint64_t sequence = 1;
  const auto pause = std::chrono::milliseconds(state.range(2));
  std::vector<double> samples;
  for (auto _ : state) {
    if (pause.count() > 0) {
      state.PauseTiming();
      std::this_thread::sleep_for(pause);
      state.ResumeTiming();
    }
    const auto start = Clock::now();
    auto appended = append_journal_frames(folder, "bench-terminal", sequence, chunks);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!appended) return state.SkipWithError(appended.error().text.c_str());
    sequence += chunks.size();
  }
  std::filesystem::remove(folder / "bench-terminal.journal");
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0) * state.range(1));
  state.counters["median_us"] = median(samples);
  if (pause.count() > 0) {
    figures().journal_paced_us = median(samples);
  } else {
    (state.range(1) == 1 ? figures().journal_frame_us : figures().journal_batch_us) = median(samples);
  }
}

void BM_WriteAndFdatasync(benchmark::State& state) {
  const auto path = workspace().root / "plain-sync";
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  const std::string chunk(std::size_t(state.range(0)), 'x');
  for (auto _ : state) {
    if (::write(fd.get(), chunk.data(), chunk.size()) != ssize_t(chunk.size()) ||
        ::fdatasync(fd.get()) != 0) {
      return state.SkipWithError("write failed");
    }
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}

// The checkpoint the pump makes after every 2 MiB of journal: the history saved with one live terminal
// whose ring is full.
void BM_CheckpointSave(benchmark::State& state) {
  const auto folder = workspace().root / "checkpoint";
  std::filesystem::create_directories(folder / "terminal-scrollback");
  TerminalRuntimeConfig config;
  config.enabled = true;
  config.terminal_device_id = "bench-device";
  config.history_path = folder / "terminals.json";
  config.journal_folder = folder / "terminal-scrollback";
  TerminalRuntime runtime(std::move(config));
  TerminalRecord record;
  record.id = "bench-terminal";
  record.device_id = "bench-device";
  record.status = TerminalStatus::running;
  runtime.records().put(record);
  auto session = std::make_shared<TerminalSession>();
  std::string text;
  for (std::size_t i = 0; text.size() < ScrollbackRing::kCapacity; ++i)
    text += static_cast<char>('a' + i % 26);
  (void)session->append_output(text, [](std::uint64_t) {});
  runtime.sessions().insert_for_test(record.id, session);
  for (auto _ : state) {
    if (auto saved = save_terminal_history(runtime); !saved)
      return state.SkipWithError(saved.error().text.c_str());
  }
}

BENCHMARK(BM_CheckpointSave)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JournalFrame)->Args({4096, 1, 0})->Iterations(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JournalFrame)->Args({4096, 16, 0})->Iterations(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JournalFrame)->Args({20, 1, 10})->Iterations(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteAndFdatasync)->Arg(4096)->Iterations(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainReadLoop)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PumpThroughput)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PumpLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void print_summary() {
  const Figures& f = figures();
  const double mb = 1e6;
  std::printf("\nSummary\n");
  if (f.plain_bytes_per_second > 0 && f.pump_bytes_per_second > 0) {
    const double ratio = 100.0 * f.pump_bytes_per_second / f.plain_bytes_per_second;
    std::printf(
        "  throughput: plain %.1f MB/s, pump %.1f MB/s, pump/plain %.0f %% (aim: at least 50 %%): %s\n",
        f.plain_bytes_per_second / mb, f.pump_bytes_per_second / mb, ratio, ratio >= 50 ? "met" : "missed");
  }
  if (f.journal_frame_us > 0) {
    std::printf(
        "  journal flush, medians: one 4 KiB frame %.0f us, sixteen in one batch %.0f us, one line "
        "every 10 ms %.0f us\n",
        f.journal_frame_us, f.journal_batch_us, f.journal_paced_us);
  }
  if (f.plain_latency_us > 0 && f.pump_latency_us > 0 && f.journal_paced_us > 0) {
    const double allowed = f.journal_paced_us + 1000;
    std::printf(
        "  small-write latency median: plain %.0f us, pump %.0f us (aim: at most one flush + 1 ms = %.0f "
        "us): %s\n",
        f.plain_latency_us, f.pump_latency_us, allowed, f.pump_latency_us <= allowed ? "met" : "missed");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  print_summary();
  benchmark::Shutdown();
  return 0;
}
