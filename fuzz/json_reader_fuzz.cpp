// The strict JSON reader under arbitrary bytes, with the typed readers that take untrusted text: a
// terminal record (stored histories), a provider event envelope (the hook endpoint's bodies) and the
// page's calls.
//
// Besides the sanitizers, four properties abort the run:
// - the quick reader, when it takes a document, builds exactly the tree the complete reader builds, and
//   parse_json succeeds exactly when the complete reader does, and fails with the same text;
// - a record that reads back is written and read again to an equal record;
// - an envelope that reads back is written and read again to an equal envelope;
// - a call's text is taken or refused as nlohmann's own parse takes or refuses it, and reads to the same
//   value (the page's calls were always read that way).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/json_reader.hpp"
#include "platform/desktop/ipc.hpp"
#include "terminals/runtime/questions/provider_event.hpp"
#include "terminals/runtime/records/terminal_record.hpp"

namespace {

using zentravo::JsonValue;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

bool same_tree(const JsonValue& a, const JsonValue& b) {
  if (a.kind != b.kind || a.start != b.start || a.end != b.end) return false;
  switch (a.kind) {
    case zentravo::JsonKind::null:
      return true;
    case zentravo::JsonKind::boolean:
      return a.boolean == b.boolean;
    case zentravo::JsonKind::unsigned_integer:
      return a.unsigned_integer == b.unsigned_integer;
    case zentravo::JsonKind::negative_integer:
      return a.negative_integer == b.negative_integer;
    case zentravo::JsonKind::floating:
      return a.text == b.text;
    case zentravo::JsonKind::string:
      return a.string_text() == b.string_text();
    case zentravo::JsonKind::array:
      if (a.elements.size() != b.elements.size()) return false;
      for (std::size_t i = 0; i < a.elements.size(); ++i) {
        if (!same_tree(a.elements[i], b.elements[i])) return false;
      }
      return true;
    case zentravo::JsonKind::object:
      if (a.members.size() != b.members.size()) return false;
      for (std::size_t i = 0; i < a.members.size(); ++i) {
        const auto& x = a.members[i];
        const auto& y = b.members[i];
        if (x.name != y.name || x.name_end != y.name_end || !same_tree(x.value, y.value)) return false;
      }
      return true;
  }
  return false;
}

bool same_envelope(const zentravo::terminals::ProviderEventEnvelope& a,
                   const zentravo::terminals::ProviderEventEnvelope& b) {
  return a.schema == b.schema && a.id == b.id && a.occurred_at == b.occurred_at && a.provider == b.provider &&
         a.kind == b.kind && a.blocking == b.blocking && a.terminal.id == b.terminal.id &&
         a.terminal.scope_id == b.terminal.scope_id && a.terminal.channel_id == b.terminal.channel_id &&
         a.terminal.workspace_id == b.terminal.workspace_id && a.session == b.session && a.event == b.event;
}

void check_record(const JsonValue& tree) {
  auto record = zentravo::terminals::read_terminal_record(tree);
  if (!record) return;
  std::string written;
  zentravo::terminals::write_terminal_record_json(*record, written);
  auto again = zentravo::terminals::parse_terminal_record(written);
  if (!again || !(*again == *record)) fail("a record read back differs from the one written");
}

void check_envelope(const JsonValue& tree) {
  auto envelope = zentravo::terminals::read_provider_event_envelope(tree);
  if (!envelope) return;
  std::string written;
  if (!zentravo::terminals::write_provider_event_json(*envelope, written)) return;
  auto parsed = zentravo::parse_json(written);
  if (!parsed) fail("a written envelope does not parse");
  auto again = zentravo::terminals::read_provider_event_envelope(*parsed);
  if (!again || !same_envelope(*again, *envelope)) fail("an envelope read back differs from the one written");
}

void check_call_text(std::string_view text) {
  const nlohmann::json read = zentravo::platform::parse_call_text(text).value;
  const nlohmann::json expected = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (read.is_discarded() != expected.is_discarded()) fail("a call's text is taken or refused differently");
  if (!expected.is_discarded() && read.dump() != expected.dump()) fail("a call's text reads differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_call_text(text);
  const auto complete = zentravo::json_detail::parse_json_complete(text);
  const auto quick = zentravo::json_detail::parse_json_quick(text);
  if (quick && (!complete || !same_tree(*quick, *complete))) fail("the quick reader built another tree");
  const auto chosen = zentravo::parse_json(text);
  if (static_cast<bool>(chosen) != static_cast<bool>(complete))
    fail("parse_json and the complete reader disagree");
  if (!chosen) {
    if (chosen.error().text != complete.error().text) fail("parse_json words an error differently");
    return 0;
  }

  // Long strings left in the text must read as the copied ones do.
  const auto in_place = zentravo::parse_json(text, {.long_strings_in_place = true});
  if (!in_place || !same_tree(*in_place, *chosen)) fail("strings kept in place read differently");

  (void)zentravo::refuse_repeated_members(*chosen);
  check_record(*chosen);
  check_envelope(*chosen);
  return 0;
}
