// The privacy filter's cost on texts made to be slow, against ordinary prose of the same size.
//
// Each text is masked whole (`redact_text`, no cut), at 64 KiB and at 1 MiB:
// - prose: sentences of an agent's summary, with numbers, versions and a few names of things;
// - names whose values never end: "pwd=" again and again with no white space, "password:'" (a quote
//   that never closes), "the password is " (a sentence that never says it);
// - markers again and again: a private key's first line, a webhook's path segment, "user:password@",
//   a YAML block scalar's "key: |";
// - near-token runs: issuer prefixes with one character too few behind them, cloud key ids one short.
//
// After its table a run prints, for each text, the time per byte at both sizes, how far the two sizes
// lie apart (the aim: within 2x, which a cost growing with the square of the text misses by far) and the
// time per byte against prose of the same size (the aim: within 3x). Each figure is the fastest of the
// run's iterations, so that a busy machine disturbs it least. The last benchmark shows that a text cut to
// its bound before masking costs what its bound costs, whatever its size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "device_link/privacy_filter.hpp"

namespace {

using zentravo::device_link::redact_and_cut_text;
using zentravo::device_link::redact_text;

constexpr std::size_t kSmall = 64 * 1024;
constexpr std::size_t kLarge = 1024 * 1024;

struct Kind {
  const char* name;
  std::vector<std::string> units;  // repeated in turn until the text has its size
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"prose",
       {"The build finished in 3.2s after the cache was refreshed. ",
        "I updated serde from 1.0.197 to 1.0.203 and ran the tests again; 412 passed, 3 were skipped. ",
        "Next, the terminal list reads its records under the lock, so the page waits less. ",
        "See the notes in docs/release.md for the plan of next week, and the open questions. ",
        "Key: Enter confirms, Escape closes the dialog without saving anything. ",
        "The token count went down by a third once the prompt was shortened. "}},
      {"unending values: pwd=", {"pwd="}},
      {"unending values: password:'", {"password:'"}},
      {"unending values: the password is", {"the password is "}},
      {"markers: private key", {"-----BEGIN PRIVATE KEY-----"}},
      {"markers: webhook path", {"https://x/hooks/"}},
      {"markers: user:password@", {"a:b@"}},
      {"markers: block scalar", {"key: |\n"}},
      {"near tokens: prefixes",
       {"ghp_abcdefghi ", "glpat-abcdefgh ", "sk_live_abcdefg ", "AKIAABCDEFGHIJKLMNO "}},
      {"near tokens: one run", {"ghp_", "eyJ", "xoxb-", "AIza"}},
  };
  return all;
}

std::string text_of(const Kind& kind, std::size_t size) {
  std::string text;
  text.reserve(size + 128);
  for (std::size_t i = 0; text.size() < size; ++i) text += kind.units[i % kind.units.size()];
  text.resize(size);
  return text;
}

// The fastest time per byte of each text and size, filled in by the benchmarks that ran.
std::map<std::pair<std::string, std::size_t>, double>& best_ns_per_byte() {
  static std::map<std::pair<std::string, std::size_t>, double> best;
  return best;
}

void BM_Mask(benchmark::State& state, const Kind* kind, std::size_t size) {
  const std::string text = text_of(*kind, size);
  double best = std::numeric_limits<double>::max();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::string shown = redact_text(text);
    benchmark::DoNotOptimize(shown);
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count() / double(size));
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(size));
  best_ns_per_byte()[{kind->name, size}] = best;
}

// A 1 MiB hostile text cut to the Captain text's bound before it is masked.
void BM_CutBeforeMask(benchmark::State& state) {
  const std::string text = text_of(kinds()[1], kLarge);
  for (auto _ : state) {
    std::string shown = redact_and_cut_text(text, 32000);
    benchmark::DoNotOptimize(shown);
  }
}

void print_summary() {
  const auto& best = best_ns_per_byte();
  std::printf("\nSummary (ns per byte, fastest iteration)\n");
  std::printf("  %-36s %10s %10s %9s %12s %12s\n", "text", "64 KiB", "1 MiB", "1M/64K", "vs prose 64K",
              "vs prose 1M");
  bool met = true;
  for (const Kind& kind : kinds()) {
    const auto small = best.find({kind.name, kSmall});
    const auto large = best.find({kind.name, kLarge});
    const auto prose_small = best.find({"prose", kSmall});
    const auto prose_large = best.find({"prose", kLarge});
    if (small == best.end() || large == best.end() || prose_small == best.end() ||
        prose_large == best.end()) {
      continue;
    }
    const double growth = large->second / small->second;
    const double against_small = small->second / prose_small->second;
    const double against_large = large->second / prose_large->second;
    const bool same_per_byte = growth <= 2.0 && growth >= 0.5;
    const bool near_prose = against_small <= 3.0 && against_large <= 3.0;
    met = met && same_per_byte && near_prose;
    std::printf("  %-36s %10.1f %10.1f %8.2fx %11.2fx %11.2fx %s\n", kind.name, small->second, large->second,
                growth, against_small, against_large, same_per_byte && near_prose ? "" : "MISSED");
  }
  std::printf("  aims: the same per byte at both sizes within 2x, within 3x of prose of the same size: %s\n",
              met ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv) {
  for (const Kind& kind : kinds()) {
    for (std::size_t size : {kSmall, kLarge}) {
      const std::string name =
          std::string("BM_Mask/") + kind.name + "/" + (size == kSmall ? "64KiB" : "1MiB");
      benchmark::RegisterBenchmark(name.c_str(), BM_Mask, &kind, size)->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RegisterBenchmark("BM_CutBeforeMask/1MiB/32000", BM_CutBeforeMask)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  print_summary();
  benchmark::Shutdown();
  return 0;
}
