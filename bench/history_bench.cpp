// The cost of saving and loading a large terminal history (100 terminals, each with a full 1 MiB
// ring, about 140 MB of JSON) beside the floor set by the disk: the same document written with plain
// sequential writes and one fsync, then read back. The folder is created under ZENTRAVO_BENCH_DIR when it is
// set, else under /var/tmp (often tmpfs would hide the disk). After the table, the run prints each
// operation's time as a multiple of its plain I/O.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "platform/os/atomic_file.hpp"
#include "terminals/runtime/records/terminal_history.hpp"
#include "terminals/runtime/terminal_runtime.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zentravo::terminals;

constexpr int kTerminals = 100;

struct BenchFolder {
  fs::path root;
  std::unique_ptr<TerminalRuntime> runtime;
  std::string document;  // the bytes the save writes

  BenchFolder() {
    const char* base = std::getenv("ZENTRAVO_BENCH_DIR");
    std::string templ = (base ? std::string(base) : std::string("/var/tmp")) + "/zentravo-bench-XXXXXX";
    root = ::mkdtemp(templ.data());
    fs::create_directory(root / "terminal-scrollback");

    TerminalRuntimeConfig config;
    config.enabled = true;
    config.terminal_device_id = "0b7c4f4e-3a55-4c1e-9a55-2f6b8f1d2e3a";
    config.history_path = root / "terminals.json";
    config.journal_folder = root / "terminal-scrollback";
    std::mt19937_64 random(42);
    std::string chunk(ScrollbackRing::kCapacity, '\0');
    for (int i = 0; i < kTerminals; ++i) {
      TerminalRecord record;
      record.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
      record.scope_id = "scope";
      record.device_id = config.terminal_device_id;
      record.workspace_id = "workspace";
      record.channel_id = "channel";
      record.title = "Terminal " + std::to_string(i);
      record.provider = TerminalProvider::claude_code;
      record.cwd = "/home/user/project";
      record.status = TerminalStatus::exited;
      record.launch_guard_version = 1;
      record.created_at = 1'714'564'800'000 + static_cast<std::uint64_t>(i);
      record.updated_at = record.created_at;
      for (auto& c : chunk) c = static_cast<char>(random());
      OutputState output{ScrollbackRing::from_bytes(chunk), 123456};
      config.stored_outputs.emplace(record.id, std::move(output));
      config.records.emplace(record.id, std::move(record));
    }
    runtime = std::make_unique<TerminalRuntime>(std::move(config));
    if (!save_terminal_history(*runtime)) std::abort();
    document = *zentravo::platform::read_file(root / "terminals.json");
  }
  ~BenchFolder() { fs::remove_all(root); }
};

BenchFolder& folder() {
  static BenchFolder instance;
  return instance;
}

void BM_SaveHistory(benchmark::State& state) {
  auto& f = folder();
  for (auto _ : state) {
    if (!save_terminal_history(*f.runtime)) state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.document.size()));
}

void BM_LoadHistory(benchmark::State& state) {
  auto& f = folder();
  for (auto _ : state) {
    auto loaded = load_terminal_history(f.runtime->history_path);
    if (!loaded || loaded->records.size() != kTerminals) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.document.size()));
}

void BM_PlainWriteAndFsync(benchmark::State& state) {
  auto& f = folder();
  const fs::path path = f.root / "plain.bin";
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::size_t done = 0;
    while (done < f.document.size()) {
      const ssize_t n =
          ::write(fd, f.document.data() + done, std::min<std::size_t>(f.document.size() - done, 1 << 20));
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.document.size()));
}

// The history file itself, read whole as the load reads it.
void BM_PlainRead(benchmark::State& state) {
  auto& f = folder();
  for (auto _ : state) {
    auto bytes = zentravo::platform::read_file(f.runtime->history_path);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.document.size()));
}

BENCHMARK(BM_SaveHistory)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWriteAndFsync)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadHistory)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRead)->Iterations(3)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's mean time per iteration beside the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) seconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratio(const char* label, const std::string& operation, const std::string& plain) const {
    auto op = seconds_.find(operation);
    auto io = seconds_.find(plain);
    if (op == seconds_.end() || io == seconds_.end() || io->second <= 0) return;
    std::printf("%s: %.0f ms vs %.0f ms, %.2fx\n", label, op->second, io->second, op->second / io->second);
  }

 private:
  std::map<std::string, double> seconds_;  // milliseconds, the unit every benchmark here reports in
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("save vs plain write+fsync", "BM_SaveHistory/iterations:3",
                       "BM_PlainWriteAndFsync/iterations:3");
  reporter.print_ratio("load vs plain read", "BM_LoadHistory/iterations:3", "BM_PlainRead/iterations:3");
  benchmark::Shutdown();
  return 0;
}
