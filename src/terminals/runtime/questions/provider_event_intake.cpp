/*
 * Records an incoming provider event, tells the application and the event sink about it, and works
 * out which earlier question it answers. An event goes first to the question store, then to the
 * terminal's record if a started session reports its id, then outwards; exceptions on that path
 * are swallowed. Settling maps the incoming kind to the kind of question it can close, scans the
 * stored events from newest to oldest for open matches and settles at most one. The set of settled
 * ids comes from the caller and is only read here.
 */
#include "terminals/runtime/questions/provider_event_intake.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "terminals/runtime/questions/provider_questions.hpp"
#include "terminals/runtime/records/record_changes.hpp"
#include "terminals/runtime/records/terminal_history.hpp"
#include "terminals/runtime/sessions/launch_command.hpp"
#include "terminals/runtime/terminal_guards.hpp"

namespace zentravo::terminals {
namespace {

// These limits are passed to cut_to_scalars, so they count Unicode scalars and not bytes.
constexpr std::size_t kAnswerTargetLimit = 200;
constexpr std::size_t kSessionIdLimit = 200;
constexpr std::size_t kQuestionScanLimit = 16000;

// A member's text trimmed, when it is a JSON string with text left after trimming.
std::optional<std::string_view> trimmed_string_member(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  // get_ref gives the stored string itself, not a copy, so the returned view points into the JSON
  // value and is valid only while that value lives unchanged.
  std::string_view text = trim_white_space(it->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return text;
}

// A "session.started" may tell the agent's own session id; keep it where the terminal can resume it.
void adopt_provider_session_id(TerminalRuntime& runtime, const ProviderEventEnvelope& envelope) {
  if (envelope.kind != "session.started") return;
  auto reported = trimmed_string_member(envelope.session, "id");
  if (!reported) return;
  // The cut comes first, so the check, the comparison and the stored id all see the same text.
  const std::string candidate(cut_to_scalars(*reported, kSessionIdLimit));
  auto copy = runtime.records().update(envelope.terminal.id, [&](TerminalRecord& stored) {
    TerminalRecord* record = &stored;
    const bool resumable = record->provider == TerminalProvider::claude_code ||
                           record->provider == TerminalProvider::codex ||
                           record->provider == TerminalProvider::cursor;
    // A claude-code terminal starts with a session id the desktop chose; a different report before
    // that id is confirmed is another session and must not replace it.
    const bool claude_consistent = record->provider != TerminalProvider::claude_code ||
                                   record->provider_session_established ||
                                   record->provider_session_id == candidate;
    if (record->purpose == TerminalPurpose::work && record->resume_capability_verified && resumable &&
        validate_provider_session_id(record->provider, candidate) && claude_consistent) {
      record->provider_session_id = candidate;
      record->provider_session_established = true;
    }
    // Set even when the id was not adopted, so such a report still changes the record, and the
    // save below still follows.
    record->updated_at = now_unix_millis();
  });
  // Without a copy there is no updated record to save or announce. The change is announced only
  // once the history has been saved.
  if (!copy) return;
  if (save_terminal_history(runtime)) emit_terminal_changed(runtime, *copy);
}

// What an incoming kind can close: the kind of question, and whether a request id is used to pair
// the two.
struct SettlementRule {
  std::string_view settles_kind;
  bool uses_target_id;
};

// A new prompt answers a finished turn and is paired by kind alone. Kinds not named here settle
// nothing.
std::optional<SettlementRule> settlement_rule(std::string_view kind) {
  if (kind == "turn.prompt-submitted") return SettlementRule{"turn.completed", false};
  if (kind == "input.permission-resolved") return SettlementRule{"input.permission-requested", true};
  if (kind == "input.elicitation-resolved") return SettlementRule{"input.elicitation-requested", true};
  return std::nullopt;
}

// Drops closed fences with their content, so a question mark in code does not count. In
// "a```b?```c" the fence opens at 1 and closes at 6, the scan goes on at 9, and the result is
// "ac".
std::string without_fenced_blocks(std::string_view text) {
  constexpr std::string_view fence = "```";
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = text.find(fence, pos);
    if (open == std::string_view::npos) {
      out += text.substr(pos);
      break;
    }
    out += text.substr(pos, open - pos);
    const std::size_t close = text.find(fence, open + fence.size());
    if (close == std::string_view::npos) {
      out += text.substr(open);  // an unclosed fence hides nothing
      break;
    }
    pos = close + fence.size();
  }
  return out;
}

// Splits at blank lines and drops empty pieces: the lines "a", "b", "", "c" give two paragraphs,
// "a" with "b", and "c".
std::vector<std::string> paragraphs_of(std::string_view text) {
  std::vector<std::string> paragraphs;
  std::string current;
  bool has_lines = false;
  auto finish = [&] {
    std::string_view trimmed = trim_white_space(current);
    if (!trimmed.empty()) paragraphs.emplace_back(trimmed);
    current.clear();
    has_lines = false;
  };
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    if (trim_white_space(line).empty()) {
      finish();
    } else {
      if (has_lines) current += '\n';
      current += line;
      has_lines = true;
    }
    if (end == text.size()) break;
    pos = end + 1;
  }
  // The last paragraph may have no blank line after it, so it is closed here.
  finish();
  return paragraphs;
}

}  // namespace

void record_provider_event(TerminalRuntime& runtime, const ProviderEventEnvelope& envelope) {
  try {
    // The store comes first, so a window told of the event below can already find it in a listing.
    // If this throws, none of the later steps run.
    runtime.questions().record(envelope);

    adopt_provider_session_id(runtime, envelope);

    if (auto app = runtime.app.lock()) {
      std::string payload;
      if (write_provider_event_json(envelope, payload)) {
        // The inner try keeps a failed emit from skipping the event sink below.
        try {
          app->emit_json(kProviderEventAppEvent, payload);
        } catch (...) {
          // A window that missed the event learns of the question from its next listing.
        }
      }
    }

    if (auto sink = current_event_sink(runtime)) {
      // The sink needs the terminal's record along with the event, so an event whose terminal has
      // no record is not published.
      if (auto record = clone_terminal_record(runtime, envelope.terminal.id)) {
        sink->publish_provider_event(*record, envelope);
      }
    }
  } catch (...) {
    // Recording is best effort towards the agent: the endpoint answers as if it had succeeded.
  }
}

// The first name in table order that has text wins, so tool_use_id goes before request_id when
// both are present. Question and answer both get their id here, so both are cut alike before they
// are compared.
std::optional<std::string> find_answer_target_id(const ProviderEventEnvelope& envelope) {
  static constexpr std::array<std::string_view, 8> kMembers = {
      "tool_use_id",           "toolUseId",           "request_id",     "requestId",
      "permission_request_id", "permissionRequestId", "elicitation_id", "elicitationId",
  };
  for (auto name : kMembers) {
    if (auto text = trimmed_string_member(envelope.event, name)) {
      return std::string(cut_to_scalars(*text, kAnswerTargetLimit));
    }
  }
  return std::nullopt;
}

bool turn_asks_question(const ProviderEventEnvelope& envelope) {
  auto source = trimmed_string_member(envelope.event, "last_assistant_message");
  if (!source) source = trimmed_string_member(envelope.event, "text");
  if (!source) return false;
  // The cut keeps the start of the text, so a question that comes after the limit is not seen.
  const std::string_view text = cut_to_scalars(*source, kQuestionScanLimit);
  if (text.find('?') == std::string_view::npos) return false;

  const std::string unfenced = without_fenced_blocks(text);
  // The last paragraph with a question mark decides, and earlier ones are not tried if it proves
  // too short. If the only marks were inside fences, taken stays the whole text and the rfind
  // below finds none.
  std::string taken = unfenced;
  const auto paragraphs = paragraphs_of(unfenced);
  for (auto it = paragraphs.rbegin(); it != paragraphs.rend(); ++it) {
    if (it->find('?') != std::string::npos) {
      taken = *it;
      break;
    }
  }
  const std::size_t last = taken.rfind('?');
  if (last == std::string::npos) return false;
  const std::string_view question = trim_white_space(std::string_view(taken).substr(0, last + 1));
  // The question mark itself is counted: "ok?" has 3 scalars and passes, "a?" has 2 and does not.
  return count_scalars(question) >= 3;
}

bool matches_open_question(const ProviderEventEnvelope& incoming, std::string_view settled_kind,
                           const std::set<std::string>& settled, const std::optional<std::string>& target_id,
                           const ProviderEventEnvelope& candidate) {
  if (candidate.terminal.id != incoming.terminal.id) return false;
  if (candidate.kind != settled_kind) return false;
  // Without this test a new prompt could settle a newer turn that asked nothing and leave the real
  // question open.
  if (settled_kind == "turn.completed" && !turn_asks_question(candidate)) return false;
  if (contains_id(settled, candidate.id)) return false;
  // With no id to compare, each open question of this kind in the terminal matches, and
  // select_events_to_settle decides whether that is enough. With an id, a candidate that names
  // none is no match.
  if (!target_id) return true;
  auto own = find_answer_target_id(candidate);
  return own && *own == *target_id;
}

std::vector<std::string> select_events_to_settle(TerminalRuntime& runtime,
                                                 const ProviderEventEnvelope& incoming,
                                                 const std::set<std::string>& settled) {
  auto rule = settlement_rule(incoming.kind);
  if (!rule) return {};
  std::optional<std::string> target_id;
  if (rule->uses_target_id) target_id = find_answer_target_id(incoming);

  std::vector<std::string> matches =
      runtime.questions().recent_ids_newest_first([&](const ProviderEventEnvelope& candidate) {
        return matches_open_question(incoming, rule->settles_kind, settled, target_id, candidate);
      });
  // This return must stay ahead of resize(1), which would grow an empty list to one empty id.
  if (matches.empty()) return {};
  // A new prompt, or an answer whose id matched, takes the newest match: with three open turn
  // questions, one prompt settles the latest and leaves two.
  if (!rule->uses_target_id || target_id) {
    matches.resize(1);  // the newest
    return matches;
  }
  // A result that names no request settles one only when there is no doubt which.
  if (matches.size() != 1) return {};
  return matches;
}

void settle_answered_questions(TerminalRuntime& runtime, const ProviderEventEnvelope& incoming,
                               const std::set<std::string>& settled) {
  // The list holds at most one id, so settled does not need updating between rounds.
  for (const auto& id : select_events_to_settle(runtime, incoming, settled)) {
    settle_provider_event(runtime, id, incoming.terminal.id, ProviderEventResolution::answered);
  }
}

}  // namespace zentravo::terminals
