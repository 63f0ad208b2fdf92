/*
 * Carries a window's traffic with one terminal: attaching to its output, detaching, acknowledging,
 * typing, sending a prompt and resizing. A command entry reads its arguments, rejects the call at
 * once on a bad one, and otherwise hands a closure to the blocking pool, where the matching body
 * runs. The bodies go through with_terminal_principal, then find the record that principal owns,
 * and only then reach for a session. An attach makes the subscription id that later detach and
 * acknowledge calls have to name.
 */
#include "commands/terminal_io.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "common/base64.hpp"
#include "common/json_writer.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "platform/os/pty.hpp"
#include "terminals/runtime/records/stored_output.hpp"
#include "terminals/runtime/sessions/output_pump.hpp"
#include "terminals/runtime/terminal_guards.hpp"

namespace zentravo::commands {

// Commands are written over the runtime's own types and operations.
using namespace terminals;
namespace {

// The figure in this text is kTerminalInputLimit written out, 262144 / 1024 = 256, so the two have
// to change together.
constexpr std::string_view kInputTooLarge = "terminal input exceeded 256 KiB";
// Bracketed paste markers: a program that switched this mode on takes what stands between them as
// pasted text, so the line feeds inside a prompt do not submit it piece by piece.
constexpr std::string_view kPasteStart = "\x1b[200~";
// The carriage return stands after the closing marker, outside the paste, and so acts as the Enter
// key that submits the prompt.
constexpr std::string_view kPasteEnd = "\x1b[201~\r";

// Shared by raw input and prompts, so a failed write is reported in the same words for both, with
// the session's own error text at the end.
Result<void> write_all(TerminalSession& session, std::string_view bytes) {
  auto written = session.write_input(bytes);
  if (!written) return fail("could not write to terminal: " + written.error().text);
  return {};
}

// The answer is a bare JSON string, not an object; append_json_string adds the text to it in JSON
// form.
JsonText string_json(std::string_view text) {
  JsonText out;
  append_json_string(out.json, text);
  return out;
}

// Hands the body to the pool; a failed argument or runtime lookup answers at once.
template <class Body>
void hand_over(platform::Invocation& call, std::shared_ptr<TerminalRuntime> runtime, Body body) {
  // The closure owns the shared pointer, so the runtime stays alive until the body has run. `call`
  // is moved from here, so an entry has to read its arguments and make its rejections before this
  // point.
  run_on_blocking_pool(std::move(call), [runtime = std::move(runtime), body = std::move(body)]() mutable {
    return body(*runtime);
  });
}

}  // namespace

// With the prompt "a\r\nb\rc", 6 bytes, the text becomes "a\nb\nc", 5 bytes, and the paste is 6 +
// 5 + 7 = 18 bytes long.
std::string build_prompt_paste(std::string_view prompt) {
  std::string paste;
  // Folding line ends never makes the text longer, so this one reservation is enough for the whole
  // paste.
  paste.reserve(prompt.size() + kPasteStart.size() + kPasteEnd.size());
  paste += kPasteStart;
  for (std::size_t i = 0; i < prompt.size(); ++i) {
    if (prompt[i] == '\r') {
      // Steps over the LF of a pair, so that CR LF gives one line feed and not two. The bound is
      // tested first, because a CR may be the last byte of the prompt.
      if (i + 1 < prompt.size() && prompt[i + 1] == '\n') ++i;
      paste += '\n';
    } else {
      paste += prompt[i];
    }
  }
  paste += kPasteEnd;
  return paste;
}

namespace {

// What an attach answers for a terminal the caller owns: its live output with a new subscription, or
// the output kept from its last run.
Result<JsonText> attach_owned_terminal(TerminalRuntime& runtime, const TerminalRecord& record,
                                       platform::Channel channel) {
  const std::string& terminal_id = record.id;
  // Made for both paths, so the answer has one shape; for a stopped terminal no subscription
  // stands behind the id.
  const std::string subscription_id = new_uuid_v4();
  // Stays as default made when the terminal neither runs nor has kept output: the answer is then
  // built from that and is not an error.
  OutputSnapshot snapshot;
  if (auto session = require_running_session(runtime, terminal_id)) {
    snapshot = subscribe_session_output(**session, terminal_id, subscription_id, std::move(channel));
  } else {
    // A stopped terminal's kept output is read once, copied under the lock; its channel is released
    // unsubscribed.
    if (auto kept = runtime.records().stored_output(terminal_id)) snapshot = snapshot_output(*kept);
  }

  JsonText out;
  JsonObjectWriter writer(out.json);
  writer.string("subscriptionId", subscription_id);
  write_terminal_record_json(record, writer.member("terminal"));
  // The ring goes as bytes beside the answer: a window opening a long history takes it without a
  // megabyte of Base64 in a script. Written as JSON, it stands between the terminal and the sequence.
  out.bytes_at = out.json.size();
  // Has to come after bytes_at was taken. The offset is the length of the text so far, so a member
  // written before it would end up ahead of the output.
  writer.u64("sequence", snapshot.sequence);
  writer.close();
  out.bytes_member = "outputBase64";
  // Moved, since the kept output can be long and the snapshot is not needed again.
  out.bytes = std::move(snapshot.output);
  return out;
}

}  // namespace

Result<JsonText> attach_terminal_output(TerminalRuntime& runtime, const std::string& terminal_id,
                                        platform::Channel channel) {
  return with_terminal_principal(runtime, [&](const std::string& principal) -> Result<JsonText> {
    auto record = find_owned_terminal(runtime, principal, terminal_id);
    if (!record) return record.error();
    // The channel is moved out of the enclosing function's parameter, so this body can do its work
    // only once per call.
    return attach_owned_terminal(runtime, *record, std::move(channel));
  });
}

namespace {

// Runs `use` on the terminal's live session and on the session of its last run that ended while a window
// was behind it: a subscription is in one of them. The ended one is let go once it owes nothing.
template <class Use>
void for_subscribed_sessions(TerminalRuntime& runtime, const std::string& terminal_id, Use&& use) {
  // There is no else between the two lookups: a terminal started again can have a live session and
  // an ended one together, and the caller knows only the subscription id, not which of them holds
  // it.
  if (auto session = runtime.sessions().find(terminal_id)) use(*session);
  if (auto ended = runtime.sessions().find_ended(terminal_id)) {
    use(*ended);
    // Asked after `use`, because the acknowledgement or detach just made may have settled the last
    // message the session owed.
    if (!ended->owes_messages()) runtime.sessions().forget_ended(terminal_id, *ended);
  }
}

}  // namespace

// Succeeds also when neither a live nor an ended session is found, so a window can detach without
// first asking whether the terminal still runs.
Result<void> detach_terminal_output(TerminalRuntime& runtime, const std::string& terminal_id,
                                    const std::string& subscription_id) {
  return with_terminal_principal(runtime, [&](const std::string& principal) -> Result<void> {
    if (auto record = find_owned_terminal(runtime, principal, terminal_id); !record) return record.error();
    for_subscribed_sessions(runtime, terminal_id, [&](TerminalSession& session) {
      unsubscribe_session_output(session, subscription_id);
    });
    return {};
  });
}

Result<void> acknowledge_terminal_output(TerminalRuntime& runtime, const std::string& terminal_id,
                                         const std::string& subscription_id, std::uint64_t sequence) {
  return with_terminal_principal(runtime, [&](const std::string& principal) -> Result<void> {
    if (auto record = find_owned_terminal(runtime, principal, terminal_id); !record) return record.error();
    // For an ended session this call can be the last one needed: once it owes nothing it is
    // forgotten, and a later detach finds no session and still succeeds.
    for_subscribed_sessions(runtime, terminal_id, [&](TerminalSession& session) {
      acknowledge_session_output(session, subscription_id, sequence);
    });
    return {};
  });
}

Result<void> write_terminal_input(TerminalRuntime& runtime, const std::string& terminal_id,
                                  std::string_view bytes) {
  // An oversized input is refused for its size even while access is paused: the window shows that
  // refusal, not the pause, so the size comes before the principal.
  OpeningChecks checks;
  checks.under_lock = [&]() -> Result<void> {
    // The limit itself is allowed: 262144 bytes pass, 262145 are refused.
    if (bytes.size() > kTerminalInputLimit) return fail(std::string(kInputTooLarge));
    return {};
  };
  return with_terminal_principal(runtime, checks, [&](const std::string& principal) -> Result<void> {
    if (auto record = find_owned_terminal(runtime, principal, terminal_id); !record) return record.error();
    // Unlike an attach, a stopped terminal is an error here, as there is no process left to take
    // the bytes.
    auto session = require_running_session(runtime, terminal_id);
    if (!session) return session.error();
    return write_all(**session, bytes);
  });
}

Result<std::string> send_terminal_prompt(TerminalRuntime& runtime, const std::string& terminal_id,
                                         const std::string& prompt) {
  // Filled by the opening check and written by the main body, so the body relies on that check
  // having passed first.
  std::string paste;
  OpeningChecks checks;
  checks.before_lock = [&]() -> Result<void> {
    // Trimming only decides whether the prompt is empty. "  hi " is pasted with its spaces, while
    // a prompt of nothing but blanks is refused.
    if (trim_white_space(prompt).empty()) return fail("a terminal prompt cannot be empty");
    paste = build_prompt_paste(prompt);
    // Measured with the framing, 6 bytes before and 7 after, so at most 262144 - 13 = 262131 bytes
    // of text fit once the line ends are folded.
    if (paste.size() > kTerminalInputLimit) return fail(std::string(kInputTooLarge));
    return {};
  };
  auto record =
      with_terminal_principal(runtime, checks, [&](const std::string& principal) -> Result<TerminalRecord> {
        auto owned = find_owned_terminal(runtime, principal, terminal_id);
        if (!owned) return owned.error();
        auto session = require_running_session(runtime, terminal_id);
        if (!session) return session.error();
        // A failed write leaves here with its error, so no message is published for a prompt that
        // was not written.
        if (auto written = write_all(**session, paste); !written) return written.error();
        // The record is carried out of the guarded body because the publishing below needs it.
        return owned;
      });
  if (!record) return record.error();

  // Published with no lock held: the sink may block on the device link.
  std::string message_id = new_uuid_v4();
  // Sends the prompt as the caller gave it, without markers or folded line ends. With no sink the
  // publishing is skipped, and the message id is answered all the same.
  if (auto sink = current_event_sink(runtime)) sink->publish_captain_message(*record, message_id, prompt);
  return message_id;
}

Result<void> resize_terminal(TerminalRuntime& runtime, const std::string& terminal_id, std::uint16_t rows,
                             std::uint16_t cols) {
  return with_terminal_principal(runtime, [&](const std::string& principal) -> Result<void> {
    if (auto record = find_owned_terminal(runtime, principal, terminal_id); !record) return record.error();
    auto session = require_running_session(runtime, terminal_id);
    if (!session) return session.error();
    // Sides out of range are brought to the nearest bound, not refused: 0 rows become 2 and 1000
    // columns become 500.
    const platform::PtySize size{std::clamp(rows, kMinTerminalSide, kMaxTerminalSide),
                                 std::clamp(cols, kMinTerminalSide, kMaxTerminalSide)};
    if (auto resized = (*session)->resize(size); !resized) {
      return fail("could not resize terminal: " + resized.error().text);
    }
    return {};
  });
}

void terminal_attach(platform::Invocation& call, std::shared_ptr<TerminalRuntime> runtime) {
  auto terminal_id = text_argument(call, "terminalId");
  if (!terminal_id) return call.resolver.reject(terminal_id.error().text);
  auto channel = platform::channel_argument(call, "onEvent");
  if (!channel) return call.resolver.reject(channel.error().text);
  hand_over(call, std::move(runtime),
            [id = std::move(*terminal_id), channel = std::move(*channel)](TerminalRuntime& rt) {
              // The closure is not mutable, so its `channel` is const and the body gets a copy of
              // it.
              return attach_terminal_output(rt, id, channel);
            });
}

void terminal_detach(platform::Invocation& call, std::shared_ptr<TerminalRuntime> runtime) {
  auto terminal_id = text_argument(call, "terminalId");
  if (!terminal_id) return call.resolver.reject(terminal_id.error().text);
  auto subscription_id = text_argument(call, "subscriptionId");
  if (!subscription_id) return call.resolver.reject(subscription_id.error().text);
  hand_over(call, std::move(runtime),
            [id = std::move(*terminal_id),
             sub = std::move(*subscription_id)](TerminalRuntime& rt) -> Result<JsonText> {
              if (auto done = detach_terminal_output(rt, id, sub); !done) return done.error();
              // Success has nothing to report, so the window receives JSON null.
              return json_null();
            });
}

// The arguments are read one after the other, and the first that fails is the one whose error the
// window sees.
void terminal_acknowledge_output(platform::Invocation& call, std::shared_ptr<TerminalRuntime> runtime) {
  auto terminal_id = text_argument(call, "terminalId");
  if (!terminal_id) return call.resolver.reject(terminal_id.error().text);
  auto subscription_id = text_argument(call, "subscriptionId");
  if (!subscription_id) return call.resolver.reject(subscription_id.error().text);
  auto sequence = u64_argument(call, "sequence");
  if (!sequence) return call.resolver.reject(sequence.error().text);
  hand_over(call, std::move(runtime),
            [id = std::move(*terminal_id), sub = std::move(*subscription_id),
             sequence = *sequence](TerminalRuntime& rt) -> Result<JsonText> {
              if (auto done = acknowledge_terminal_output(rt, id, sub, sequence); !done) return done.error();
              return json_null();
            });
}

void terminal_write(platform::Invocation& call, std::shared_ptr<TerminalRuntime> runtime) {
  auto terminal_id = text_argument(call, "terminalId");
  if (!terminal_id) return call.resolver.reject(terminal_id.error().text);
  auto data = text_argument(call, "dataBase64");
  if (!data) return call.resolver.reject(data.error().text);
  // Decoded before any guard: undecodable input is refused even with terminals switched off.
  auto bytes = decode_base64(*data);
  // The size is not judged here but later, on the decoded bytes. Base64 text is about a third
  // longer: 262144 bytes arrive as 349528 characters.
  if (!bytes) return call.resolver.reject("terminal input was not valid base64");
  hand_over(
      call, std::move(runtime),
      [id = std::move(*terminal_id), bytes = std::move(*bytes)](TerminalRuntime& rt) -> Result<JsonText> {
        // The body takes only a view of the bytes; they live in this closure, which lasts until
        // the write has returned.
        if (auto done = write_terminal_input(rt, id, bytes); !done) return done.error();
        return json_null();
      });
}

void terminal_prompt(platform::Invocation& call, std::shared_ptr<TerminalRuntime> runtime) {
  auto terminal_id = text_argument(call, "terminalId");
  if (!terminal_id) return call.resolver.reject(terminal_id.error().text);
  auto prompt = text_argument(call, "prompt");
  if (!prompt) return call.resolver.reject(prompt.error().text);
  hand_over(
      call, std::move(runtime),
      [id = std::move(*terminal_id), prompt = std::move(*prompt)](TerminalRuntime& rt) -> Result<JsonText> {
        // An empty or oversized prompt is refused in there, on the pool; this entry rejects only
        // arguments it cannot read.
        auto message_id = send_terminal_prompt(rt, id, prompt);
        if (!message_id) return message_id.error();
        return string_json(*message_id);
      });
}

void terminal_resize(platform::Invocation& call, std::shared_ptr<TerminalRuntime> runtime) {
  auto terminal_id = text_argument(call, "terminalId");
  if (!terminal_id) return call.resolver.reject(terminal_id.error().text);
  auto rows = u16_argument(call, "rows");
  if (!rows) return call.resolver.reject(rows.error().text);
  auto cols = u16_argument(call, "cols");
  if (!cols) return call.resolver.reject(cols.error().text);
  hand_over(
      call, std::move(runtime),
      [id = std::move(*terminal_id), rows = *rows, cols = *cols](TerminalRuntime& rt) -> Result<JsonText> {
        // The size goes on as the window sent it; resize_terminal brings it into range.
        if (auto done = resize_terminal(rt, id, rows, cols); !done) return done.error();
        return json_null();
      });
}

}  // namespace zentravo::commands
