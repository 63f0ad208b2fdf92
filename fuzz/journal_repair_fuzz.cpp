// The start's journal repair under arbitrary journal contents. The input's first byte is the output
// sequence the stored history holds for the terminal; the rest is its journal.
//
// Besides the sanitizers, the repair must keep what it promises: it never fails the start; the journal
// is either set aside whole (byte for byte under its new name) or left as a prefix of itself; a damaged
// tail is copied whole beside it before the cut; and a second start over the repaired journal finds
// the same output and has nothing more to repair.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_folder.hpp"
#include "terminals/runtime/scrollback/scrollback_journal.hpp"

namespace {

using namespace zentravo::terminals;

constexpr const char* kId = "fuzzed-terminal";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::filesystem::path> kept_copies(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> copies;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().find(".corrupt-") != std::string::npos)
      copies.push_back(entry.path());
  }
  return copies;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& folder = zentravo::fuzz::scratch_folder();
  zentravo::fuzz::empty_folder(folder);
  const std::string journal(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto path = folder / (std::string(kId) + ".journal");
  std::ofstream(path, std::ios::binary).write(journal.data(), static_cast<std::streamsize>(journal.size()));

  std::map<std::string, TerminalRecord> records{{kId, TerminalRecord{.id = kId}}};
  std::map<std::string, OutputState> stored;
  if (data[0] != 0) {
    stored[kId].output_sequence = data[0];
    stored[kId].ring.append("stored output\r\n");
  }

  auto outputs = stored;
  std::ostringstream errors;
  if (!recover_scrollback_journals(folder, records, outputs, errors)) fail("a journal failed the start");
  const auto copies = kept_copies(folder);
  if (copies.size() > 1) fail("more than one copy was kept");

  if (!std::filesystem::exists(path)) {
    if (copies.size() != 1 || read_whole(copies[0]) != journal)
      fail("a journal set aside was not kept whole");
    const std::uint64_t before = stored.count(kId) ? stored.at(kId).output_sequence : 0;
    const std::uint64_t after = outputs.count(kId) ? outputs.at(kId).output_sequence : 0;
    if (after != before) fail("a journal set aside changed the stored output");
    return 0;
  }
  const std::string repaired = read_whole(path);
  if (journal.compare(0, repaired.size(), repaired) != 0 || repaired.size() > journal.size()) {
    fail("the repair left something other than a prefix of the journal");
  }
  const bool reported = errors.str().find("was damaged after") != std::string::npos;
  if (reported != !copies.empty()) fail("a damage report and a kept copy do not go together");
  if (!copies.empty() && read_whole(copies[0]) != journal)
    fail("the copy kept before a cut is not the journal");
  if (outputs.count(kId) && stored.count(kId) &&
      outputs.at(kId).output_sequence < stored.at(kId).output_sequence) {
    fail("the repair moved a terminal's output back");
  }

  auto second = stored;
  std::ostringstream second_errors;
  if (!recover_scrollback_journals(folder, records, second, second_errors))
    fail("a repaired journal failed the start");
  if (!second_errors.str().empty()) fail("a repaired journal needed repair again");
  if (read_whole(path) != repaired) fail("a repaired journal was changed again");
  const bool had = outputs.count(kId) != 0;
  if (had != (second.count(kId) != 0)) fail("a second start found another set of outputs");
  if (had && (second.at(kId).output_sequence != outputs.at(kId).output_sequence ||
              second.at(kId).ring.contents() != outputs.at(kId).ring.contents())) {
    fail("a second start found other output");
  }
  return 0;
}
