// The history load under arbitrary file contents. Besides the sanitizers: a history that loads is
// written again by the desktop's own writer and must load to the same records and outputs, so the two
// can never drift apart on any document the load accepts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz_folder.hpp"
#include "terminals/runtime/records/terminal_history.hpp"

namespace {

using namespace zentravo::terminals;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

bool same_history(const TerminalHistory& a, const TerminalHistory& b) {
  if (a.records != b.records || a.outputs.size() != b.outputs.size()) return false;
  for (const auto& [id, output] : a.outputs) {
    const auto other = b.outputs.find(id);
    if (other == b.outputs.end() || other->second.output_sequence != output.output_sequence ||
        other->second.ring.contents() != output.ring.contents()) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& folder = zentravo::fuzz::scratch_folder();
  zentravo::fuzz::empty_folder(folder);
  const auto path = folder / "terminals.json";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  auto loaded = load_terminal_history(path);
  if (!loaded) return 0;

  HistoryDocument document;
  for (const auto& [id, record] : loaded->records) document.records.push_back(record);
  for (const auto& [id, output] : loaded->outputs) {
    document.outputs[id] =
        SavedOutput{std::make_shared<const ScrollbackRing>(output.ring), output.output_sequence};
  }
  if (!write_terminal_history(path, folder / "journals", std::move(document)))
    fail("a loaded history cannot be saved");
  auto again = load_terminal_history(path);
  if (!again) {
    std::fprintf(stderr, "%s\n", again.error().text.c_str());
    fail("a saved history does not load");
  }
  if (!same_history(*loaded, *again)) fail("a saved history loads to something else");
  return 0;
}
