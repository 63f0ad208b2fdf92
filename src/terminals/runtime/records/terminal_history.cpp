#include "terminals/runtime/records/terminal_history.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/base64.hpp"
#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "platform/os/atomic_file.hpp"
#include "terminals/runtime/records/stored_file.hpp"
#include "terminals/runtime/scrollback/scrollback_journal.hpp"
#include "terminals/runtime/terminal_runtime.hpp"

namespace zentravo::terminals {
namespace {

struct Owner {
  std::string scope_id;
  std::string device_id;
};

std::filesystem::path temporary_path_of(const std::filesystem::path& history_path) {
  std::filesystem::path temporary = history_path;
  temporary.replace_extension("json.tmp");
  return temporary;
}

// --- journals ---------------------------------------------------------------------------------------

std::uint64_t read_le(std::string_view bytes, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  }
  return value;
}

// Whether the journal holds a frame newer than `saved_sequence`. A journal that cannot be walked
// (bad header, oversized frame, torn tail) counts only by the frames before the damage: the bytes after
// it cannot be replayed at start-up anyway.
Result<bool> journal_runs_past(const std::filesystem::path& path, std::uint64_t saved_sequence) {
  auto read = read_stored_file_if_exists(path);
  if (!read) return read.error();
  if (!*read) return false;
  const std::string_view bytes = **read;
  if (bytes.size() < kJournalMagic.size() || bytes.substr(0, kJournalMagic.size()) != kJournalMagic) {
    return false;
  }
  std::size_t offset = kJournalMagic.size();
  while (bytes.size() - offset >= kJournalFrameHeaderSize) {
    const std::uint64_t sequence = read_le(bytes.substr(offset), 8);
    const std::uint64_t length = read_le(bytes.substr(offset + 8), 4);
    if (length > kMaxJournalFrameBytes || length > bytes.size() - offset - kJournalFrameHeaderSize) break;
    if (sequence > saved_sequence) return true;
    offset += kJournalFrameHeaderSize + static_cast<std::size_t>(length);
  }
  return false;
}

// Hands the journals that the saved file now covers to the journal code for removal. A journal is kept when
// it holds frames the file does not: that happens when a terminal's session is out of the sessions map (being
// stopped or settled) while its pump still writes, so the save could only write the older stored output.
// Deleting such a journal would lose the newest output to a crash, and the next frames would start a journal
// whose sequence no longer follows the file's, which start-up refuses.
void clear_covered_journals(const std::filesystem::path& folder, const std::map<std::string, Owner>& owners,
                            const std::map<std::string, SavedOutput>& outputs) {
  std::vector<std::string> covered;
  covered.reserve(owners.size());
  for (const auto& [id, owner] : owners) {
    auto output = outputs.find(id);
    if (output != outputs.end() && output->second.from_live_session) {
      covered.push_back(id);
      continue;
    }
    auto path = scrollback_journal_path(folder, id);
    if (!path) continue;
    const std::uint64_t saved = output == outputs.end() ? 0 : output->second.sequence;
    // A journal that cannot be read is handed on too: its removal then fails the same way and is
    // reported there.
    auto ahead = journal_runs_past(*path, saved);
    if (!ahead || !*ahead) covered.push_back(id);
  }
  clear_committed_scrollback_journals(folder, covered);
}

// --- encoding ---------------------------------------------------------------------------------------

// The document goes to the file in pieces of about this size, so a save holds one piece, never the
// whole document (hundreds of megabytes for a large history).
constexpr std::size_t kPieceBytes = 4 * 1024 * 1024;

// Bytes of a ring encoded between two looks at the buffer's size.
constexpr std::size_t kRingStepBytes = 3 * 256 * 1024;

class PieceBuffer {
 public:
  explicit PieceBuffer(platform::AtomicPieceWriter& writer) : writer_(writer) {
    text_.reserve(kPieceBytes + kRingStepBytes / 3 * 4 + 64 * 1024);
  }

  std::string& text() { return text_; }

  // Hands the buffer to the file once it holds a piece's worth.
  void pass_on_when_full() {
    if (text_.size() >= kPieceBytes) pass_on();
  }
  void pass_on() {
    if (!text_.empty()) writer_.write(text_);
    text_.clear();
  }
  bool failed() const { return writer_.failed(); }

 private:
  platform::AtomicPieceWriter& writer_;
  std::string text_;
};

void encode_ring(const ScrollbackRing& ring, PieceBuffer& buffer) {
  Base64Encoder encoder;
  for (std::string_view piece : ring.pieces()) {
    while (!piece.empty() && !buffer.failed()) {
      const std::string_view step = piece.substr(0, kRingStepBytes);
      encoder.add(step, buffer.text());
      piece.remove_prefix(step.size());
      buffer.pass_on_when_full();
    }
  }
  encoder.finish(buffer.text());
}

void encode_history(const std::vector<TerminalRecord>& sorted_records,
                    const std::map<std::string, Owner>& owners,
                    const std::map<std::string, SavedOutput>& outputs, PieceBuffer& buffer) {
  std::string& buf = buffer.text();
  JsonObjectWriter document(buf, 0);
  append_json_u64(document.member("version"), 1);
  {
    JsonArrayWriter terminals(document.member("terminals"), document.nested_depth());
    for (const TerminalRecord& record : sorted_records) {
      write_terminal_record_json_indented(record, terminals.element(), terminals.nested_depth());
      buffer.pass_on_when_full();
    }
    terminals.close();
  }
  {
    // The map iterates in ascending byte order of the id, which is the file's order of outputs.
    JsonArrayWriter stored(document.member("outputs"), document.nested_depth());
    for (const auto& [id, output] : outputs) {
      if (buffer.failed()) return;
      auto owner = owners.find(id);
      if (owner == owners.end()) continue;
      JsonObjectWriter entry(stored.element(), stored.nested_depth());
      entry.string("terminalId", id);
      entry.string("scopeId", owner->second.scope_id);
      entry.string("deviceId", owner->second.device_id);
      entry.u64("sequence", output.sequence);
      // The Base64 alphabet needs no escaping, so the text goes in as it is.
      entry.member("outputBase64") += '"';
      encode_ring(*output.ring, buffer);
      buf += '"';
      entry.close();
    }
    stored.close();
  }
  document.close();
  buffer.pass_on();
}

// --- reading ----------------------------------------------------------------------------------------

struct RawOutput {
  std::string terminal_id;
  std::string scope_id;
  std::string device_id;
  std::uint64_t sequence = 0;
  std::string_view base64;  // in the parsed document or the read text, both of which outlive it
};

Result<RawOutput> read_stored_output(const JsonValue& value) {
  RawOutput output;
  const std::array<JsonField, 5> fields = {{
      {"terminalId", Presence::required, PositionalEnd::refused,
       [&](const JsonValue& v) { return store(output.terminal_id, read_json_string(v)); }},
      {"scopeId", Presence::required, PositionalEnd::refused,
       [&](const JsonValue& v) { return store(output.scope_id, read_json_string(v)); }},
      {"deviceId", Presence::required, PositionalEnd::refused,
       [&](const JsonValue& v) { return store(output.device_id, read_json_string(v)); }},
      {"sequence", Presence::required, PositionalEnd::refused,
       [&](const JsonValue& v) { return store(output.sequence, read_json_u64(v)); }},
      {"outputBase64", Presence::required, PositionalEnd::refused,
       [&](const JsonValue& v) -> Result<void> {
         // Kept in place: a copy of each 1.4 MB text would double the memory a large history needs.
         if (!v.is_string()) return json_invalid_type(v, "a string");
         output.base64 = v.string_text();
         return {};
       }},
  }};
  if (auto read = read_json_struct(value, "StoredTerminalOutput", fields); !read) return read.error();
  return output;
}

template <class T, class Read>
Result<std::vector<T>> read_sequence(const JsonValue& value, Read read_element) {
  if (!value.is_array()) return json_invalid_type(value, "a sequence");
  std::vector<T> out;
  out.reserve(value.elements.size());
  for (const JsonValue& element : value.elements) {
    auto read = read_element(element);
    if (!read) return read.error();
    out.push_back(std::move(*read));
  }
  return out;
}

struct StoredTerminals {
  std::uint8_t version = 0;
  std::vector<TerminalRecord> terminals;
  std::vector<RawOutput> outputs;
};

Result<StoredTerminals> read_stored_terminals(const JsonValue& value) {
  StoredTerminals document;
  const std::array<JsonField, 3> fields = {{
      {"version", Presence::required, PositionalEnd::refused,
       [&](const JsonValue& v) { return store(document.version, read_json_u8(v)); }},
      {"terminals", Presence::required, PositionalEnd::refused,
       [&](const JsonValue& v) {
         return store(document.terminals, read_sequence<TerminalRecord>(v, read_terminal_record));
       }},
      {"outputs", Presence::optional, PositionalEnd::allowed,
       [&](const JsonValue& v) {
         return store(document.outputs, read_sequence<RawOutput>(v, read_stored_output));
       }},
  }};
  if (auto read = read_json_struct(value, "StoredTerminals", fields); !read) return read.error();
  return document;
}

}  // namespace

Result<void> write_terminal_history(const std::filesystem::path& history_path,
                                    const std::filesystem::path& journal_folder, HistoryDocument document) {
  std::map<std::string, Owner> owners;
  for (const TerminalRecord& record : document.records)
    owners[record.id] = Owner{record.scope_id, record.device_id};

  auto written = platform::write_file_atomically_in_pieces(
      history_path, temporary_path_of(history_path),
      [&](platform::AtomicPieceWriter& writer) {
        PieceBuffer buffer(writer);
        encode_history(document.records, owners, document.outputs, buffer);
      },
      0600);
  if (!written) {
    const platform::AtomicWriteError& error = written.error();
    if (error.step == platform::AtomicWriteStep::prepare)
      return fail("could not prepare terminal history: " + error.text);
    if (error.step == platform::AtomicWriteStep::write)
      return fail("could not save terminal history: " + error.text);
    return fail("could not commit terminal history: " + error.text);
  }
  clear_covered_journals(journal_folder, owners, document.outputs);
  return {};
}

Result<void> save_terminal_history(TerminalRuntime& runtime) {
  return runtime.records().save(runtime.sessions());
}

Result<TerminalHistory> load_terminal_history(const std::filesystem::path& history_path) {
  auto read = read_stored_file_if_exists(history_path);
  if (!read) return fail("could not read terminal history: " + read.error().text);
  if (!*read) return TerminalHistory{};

  // The long Base64 texts stay in the read bytes, which are therefore kept until they are decoded.
  auto parsed = parse_json(**read, JsonReadOptions{.long_strings_in_place = true});
  if (!parsed) return fail("terminal history is malformed; it was left untouched: " + parsed.error().text);
  auto document = read_stored_terminals(*parsed);
  if (!document)
    return fail("terminal history is malformed; it was left untouched: " + document.error().text);

  if (document->version != 1) {
    return fail("terminal history version " + std::to_string(document->version) + " is not supported");
  }

  TerminalHistory history;
  for (TerminalRecord& record : document->terminals) {
    std::string id = record.id;
    if (!history.records.emplace(std::move(id), std::move(record)).second) {
      return fail("terminal history contains duplicate terminal IDs");
    }
  }
  for (const RawOutput& output : document->outputs) {
    auto record = history.records.find(output.terminal_id);
    if (record == history.records.end()) return fail("terminal history contains orphaned scrollback");
    if (output.scope_id != record->second.scope_id || output.device_id != record->second.device_id) {
      return fail("terminal history scrollback ownership did not match its record");
    }
    auto bytes = decode_base64(output.base64);
    if (!bytes) return fail("terminal scrollback was not valid base64");
    if (bytes->size() > kStoredScrollbackLimit)
      return fail("terminal scrollback exceeded its persisted limit");
    OutputState state{ScrollbackRing::from_bytes(std::move(*bytes)), output.sequence};
    if (!history.outputs.emplace(output.terminal_id, std::move(state)).second) {
      return fail("terminal history contains duplicate scrollback");
    }
  }
  return history;
}

}  // namespace zentravo::terminals
