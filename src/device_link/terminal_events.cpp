/*
 * Turns terminal changes, provider events and captain messages into frames for the principal that
 * owns the terminal. The publish methods run on the caller's thread, take the time and any
 * settings there, and append a job to one ordered list. A single drain at a time works through
 * that list on an executor, where each job builds its payload and queues the frame. The frame is
 * stored before a send is tried, so the queue holds it whether or not the owner is bound at that
 * moment. Jobs carry copies of their input and only a weak link, so waiting work does not keep the
 * link alive.
 */
#include "device_link/terminal_events.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <future>
#include <system_error>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/result.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "device_link/link_clock.hpp"
#include "device_link/privacy_filter.hpp"
#include "terminals/runtime/questions/provider_event.hpp"

namespace zentravo::device_link {

namespace {

using nlohmann::json;

// A clock set in the timings wins over the system time, so it has to count Unix milliseconds too.
std::uint64_t link_now(const DeviceLinkShared& link) {
  const auto& clock = link.timings().clock;
  return clock ? clock() : read_unix_millis();
}

json stop_reason_value(const terminals::TerminalRecord& record) {
  if (!record.stop_reason) return nullptr;
  return std::string(terminals::to_text(*record.stop_reason));
}

std::size_t count_open_questions(DeviceLinkShared& link, const std::string& terminal_id) {
  const auto& runtime = link.terminals();
  if (!runtime) return 0;
  return runtime->questions().open_count_for_terminal(terminal_id);
}

// The options array has a fixed size of two, so `option_count` says how many are real. The
// attention shape has one, and its empty second pair must not be sent.
struct QuestionShape {
  std::string_view envelope_kind;
  std::string_view kind;
  std::array<std::pair<std::string_view, std::string_view>, 2> options;
  std::size_t option_count;
};

constexpr std::array<QuestionShape, 3> kQuestionShapes{{
    {"input.permission-requested", "permission", {{{"allow", "Allow"}, {"deny", "Deny"}}}, 2},
    {"input.elicitation-requested", "elicitation", {{{"accept", "Accept"}, {"decline", "Decline"}}}, 2},
    {"input.attention-requested", "attention", {{{"acknowledge", "Got it"}, {"", ""}}}, 1},
}};

// Every kind of terminal event is published but the two resolutions, which stay on this device.
bool is_published_kind(std::string_view kind) {
  return terminals::is_terminal_event_kind(kind) && !kind.ends_with("-resolved");
}

std::string question_prompt(const QuestionShape& shape, const terminals::TerminalRecord& record,
                            const terminals::ProviderEventEnvelope& envelope) {
  std::string prompt;
  if (shape.kind == "permission") {
    prompt = permission_prompt(envelope.event, record.cwd);
  } else if (shape.kind == "elicitation") {
    prompt = redact_and_cut_text(
        first_text_field(envelope.event, {"message"}).value_or("The provider has a question."), 4000);
  } else {
    prompt = redact_and_cut_text(
        first_text_field(envelope.event, {"message", "title"}).value_or("The provider needs your attention."),
        4000);
  }
  // The check comes last and covers all three kinds, fallback texts included. A prompt that still
  // looks like a path after filtering is replaced as a whole by a sentence with the provider and
  // the folder label.
  if (looks_like_path(prompt)) {
    prompt = redact_text(envelope.provider) + " needs an answer in " + shown_folder_label(record.cwd) + ".";
  }
  return prompt;
}

}  // namespace

// This is 64-bit FNV-1a: XOR first, then multiply, with the product wrapping modulo 2^64. The
// bytes are read as unsigned because a negative `char` would be sign-extended and flip the upper
// bits of the hash. Root ids are built from the result, so any change here changes them all.
std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string terminal_root_id(const std::string& cwd) {
  std::error_code error;
  // Resolving links and dot segments gives two spellings of one folder the same id. If that fails,
  // for example because the folder is gone, the text of `cwd` is hashed as it stands, and the id
  // can differ from the earlier one.
  const std::filesystem::path canonical = std::filesystem::canonical(std::filesystem::path(cwd), error);
  const std::string folder = error ? cwd : to_text_lossy(canonical.string());
  // Sixteen digits and the terminating NUL. Zero padding keeps the length fixed: a hash of 0x1f
  // gives "r_000000000000001f".
  std::array<char, 17> hex{};
  std::snprintf(hex.data(), hex.size(), "%016llx", static_cast<unsigned long long>(fnv1a_64(folder)));
  return "r_" + std::string(hex.data(), 16);
}

// `archived_at` must be set, as it is dereferenced unchecked; `publish_terminal_changed` tests it
// before choosing this payload.
json terminal_archived_payload(const terminals::TerminalRecord& record) {
  return json{{"reason", stop_reason_value(record)}, {"at", *record.archived_at}};
}

// Settings and the question count come in as arguments because this runs later on the executor,
// when the live values may have moved on.
json terminal_upserted_payload(const terminals::TerminalRecord& record, const DeviceLinkSettings& settings,
                               std::size_t pending_questions) {
  const std::string provider(terminals::to_text(record.provider));
  const std::string label = shown_folder_label(record.cwd);
  std::string title = redact_and_cut_text(trim_white_space(record.title), 300);
  // The title is judged after redaction and cutting, so the test sees what would be shown. The
  // escaped bytes are a middle dot in UTF-8: provider "p" in folder "demo" gives "p · demo".
  if (title.empty() || looks_like_path(title)) title = provider + " \xC2\xB7 " + label;
  json channel = nullptr;
  // An empty channel id, or one that starts with "terminal:", is sent as null.
  if (!record.channel_id.empty() && !record.channel_id.starts_with("terminal:")) channel = record.channel_id;
  return json{
      {"title", title},
      {"provider", provider},
      {"status", std::string(terminals::to_text(record.status))},
      {"stopReason", stop_reason_value(record)},
      {"folderLabel", label},
      {"rootId", terminal_root_id(record.cwd)},
      {"channelId", channel},
      {"providerSessionEstablished", record.provider_session_established},
      {"resumeCapabilityVerified", record.resume_capability_verified},
      {"transcript", json{{"supported", false}, {"adapter", nullptr}, {"shareToolResults", false}}},
      {"questionPolicy", settings.question_policy},
      {"remoteControl", json{{"enabled", settings.remote_control}}},
      {"pendingQuestions", pending_questions},
      {"lastEventAt", record.updated_at},
  };
}

// An empty optional means there is nothing to queue. The result is otherwise a payload whose
// question and summary stay null unless the event calls for them.
std::optional<json> provider_event_payload(const terminals::TerminalRecord& record,
                                           const terminals::ProviderEventEnvelope& envelope,
                                           const std::string& question_policy, std::uint64_t now) {
  if (!is_published_kind(envelope.kind)) return std::nullopt;
  json question = nullptr;
  // An event body that is not an object gets no question, but the event itself is still published.
  if (envelope.event.is_object()) {
    for (const auto& shape : kQuestionShapes) {
      if (shape.envelope_kind != envelope.kind) continue;
      json options = json::array();
      for (std::size_t i = 0; i < shape.option_count; ++i) {
        options.push_back(json{{"id", shape.options[i].first}, {"label", shape.options[i].second}});
      }
      // The question takes the envelope's id, the same value as `eventId`, so an answer can be
      // matched to its event.
      question = json{{"questionId", envelope.id},
                      {"kind", shape.kind},
                      {"prompt", question_prompt(shape, record, envelope)},
                      {"options", std::move(options)},
                      {"policy", question_policy}};
    }
  }
  json summary = nullptr;
  if (envelope.kind == "turn.stopped") {
    if (auto reason = first_text_field(envelope.event, {"reason", "stop_reason"})) {
      std::string cut = redact_and_cut_text(*reason, 1000);
      // A stop reason that still looks like a path is left out, and the summary stays null.
      if (!looks_like_path(cut)) summary = std::move(cut);
    }
  }
  // An `occurred_at` that cannot be parsed is replaced by `now`, which the publisher took when the
  // event was handed over, not when this job runs.
  return json{
      {"eventId", envelope.id},
      {"kind", envelope.kind},
      {"provider", std::string(terminals::to_text(record.provider))},
      {"at", parse_rfc3339_millis(envelope.occurred_at).value_or(now)},
      {"question", std::move(question)},
      {"summary", std::move(summary)},
  };
}

json captain_message_payload(const std::string& message_id, std::string_view text, std::uint64_t now) {
  // Trimming before the cut keeps leading white space from using up the 32000 limit.
  return json{{"messageId", message_id},
              {"role", "user"},
              {"text", redact_and_cut_text(trim_white_space(text), 32000)},
              {"at", now}};
}

void queue_terminal_event(DeviceLinkShared& link, const terminals::TerminalRecord& record,
                          std::string_view kind, json payload, std::uint64_t at) {
  const std::string jam_id(trim_white_space(record.workspace_id));
  // A terminal without a workspace id is skipped silently, whereas a missing owner below is
  // logged.
  if (jam_id.empty()) return;
  const std::string owner(trim_white_space(record.scope_id));
  if (owner.empty()) {
    log_problem("device link", "terminal " + record.id + " produced a `" + std::string(kind) +
                                   "` event with no owning principal; dropped");
    return;
  }
  // The frame gets a fresh id of its own, separate from any `eventId` in the payload.
  // `TerminalEventQueue::remove` matches on this one.
  outbound::Event frame{new_uuid_v4(), jam_id, record.id, std::string(kind), std::move(payload), at};
  // Read before the queue lock is taken, so the two locks are never held together.
  const auto bound = link.principal_slot().bound_key();
  // The queue gets a copy, which leaves `frame` free to be moved into the send below. The eviction
  // is logged only after `with` has returned, and the frames it counts belonged to another
  // principal than `owner`.
  const auto outcome =
      link.event_queue().with([&](TerminalEventQueue& queue) { return queue.push(owner, frame); });
  if (outcome.evicted_principal) {
    log_problem("device link", principal_eviction_text(outcome.principal_evicted));
  }
  // Only the bound principal's frames are sent now; those of others wait in the queue. The
  // generation was read together with the key, so both describe the same binding.
  if (bound && bound->key == owner) {
    ignore_result(link.outbound().send(std::move(frame), bound->generation),
                  "the frame stays queued, and a refused send is replayed after the next welcome");
  }
}

namespace {

// Runs in publication order on the pool: builds the payload (the privacy filter runs here) and queues it,
// unless the link went away meanwhile. Nothing escapes onto the pool's thread.
template <class BuildPayload>
void build_and_queue(const std::weak_ptr<DeviceLinkShared>& weak, const terminals::TerminalRecord& record,
                     std::string_view kind, std::uint64_t at, BuildPayload build) {
  // The strong pointer lasts until the function returns, so the link cannot be destroyed between
  // building and queueing.
  auto link = weak.lock();
  if (!link) return;
  try {
    std::optional<json> payload = build();
    if (payload) queue_terminal_event(*link, record, kind, std::move(*payload), at);
  } catch (const json::exception&) {
    // A payload that cannot be built is not queued; the runtime has no use for the failure.
  } catch (const std::exception& e) {
    log_problem("device link", "could not publish a terminal `" + std::string(kind) + "` event: " + e.what());
  }
}

}  // namespace

TerminalEventPublisher::TerminalEventPublisher(std::weak_ptr<DeviceLinkShared> link)
    : link_(std::move(link)) {}

TerminalEventPublisher::TerminalEventPublisher(std::weak_ptr<DeviceLinkShared> link,
                                               const boost::asio::any_io_executor& work)
    : link_(std::move(link)), work_(work) {}

// Whoever finds `draining` false sets it and posts the drain; later callers only append. With
// never more than one drain, jobs run one after another in the order they were added, even on an
// executor with several threads.
void TerminalEventPublisher::run_in_order(const DeviceLinkShared& link, std::function<void()> job) {
  {
    std::lock_guard guard(ordered_->lock);
    ordered_->jobs.push_back(std::move(job));
    if (ordered_->draining) return;
    ordered_->draining = true;
  }
  // The task captures `ordered_` and not the publisher itself.
  boost::asio::post(work_ ? *work_ : link.blocking_executor(), [ordered = ordered_] {
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard guard(ordered->lock);
        // The list is found empty and the flag cleared under one lock. Otherwise a job added in
        // between would see a drain still active, post none, and stay in the list until a later
        // call.
        if (ordered->jobs.empty()) {
          ordered->draining = false;
          return;
        }
        next = std::move(ordered->jobs.front());
        ordered->jobs.pop_front();
      }
      // Runs with the lock released, so a job may publish again and other threads can append
      // meanwhile. A job must not throw: `draining` would stay true and later jobs would be stored
      // but never run.
      next();
    }
  });
}

void TerminalEventPublisher::publish_terminal_changed(const terminals::TerminalRecord& record) {
  auto link = link_.lock();
  if (!link) return;
  const std::uint64_t at = link_now(*link);
  // An archived terminal sends only the short archive payload, so neither settings nor open
  // questions are read for it.
  if (record.archived_at) {
    run_in_order(*link, [weak = link_, record, at] {
      build_and_queue(weak, record, "terminal.archived", at,
                      [&] { return std::optional<json>(terminal_archived_payload(record)); });
    });
    return;
  }
  // What the summary shows is read now, as it is when the change happens.
  DeviceLinkSettings settings = link->settings_store().settings();
  const std::size_t pending = count_open_questions(*link, record.id);
  run_in_order(*link, [weak = link_, record, settings = std::move(settings), pending, at] {
    build_and_queue(weak, record, "terminal.upserted", at, [&] {
      return std::optional<json>(terminal_upserted_payload(record, settings, pending));
    });
  });
}

void TerminalEventPublisher::publish_provider_event(const terminals::TerminalRecord& record,
                                                    const terminals::ProviderEventEnvelope& event) {
  // Unpublished kinds leave here before a job is made; `provider_event_payload` tests again
  // because it can be called on its own.
  if (!is_published_kind(event.kind)) return;
  auto link = link_.lock();
  if (!link) return;
  const std::uint64_t at = link_now(*link);
  // The policy is taken now, so a settings change made while the job waits does not alter this
  // event.
  std::string policy = link->settings_store().settings().question_policy;
  run_in_order(*link, [weak = link_, record, event, policy = std::move(policy), at] {
    build_and_queue(weak, record, "provider.event", at,
                    [&] { return provider_event_payload(record, event, policy, at); });
  });
}

void TerminalEventPublisher::publish_captain_message(const terminals::TerminalRecord& record,
                                                     const std::string& message_id, const std::string& text) {
  auto link = link_.lock();
  if (!link) return;
  const std::uint64_t at = link_now(*link);
  // The id and text are copied into the job, as the caller's references may end before it runs.
  run_in_order(*link, [weak = link_, record, message_id, text, at] {
    build_and_queue(weak, record, "captain.message", at,
                    [&] { return std::optional<json>(captain_message_payload(message_id, text, at)); });
  });
}

void TerminalEventPublisher::wait_idle_for_test() {
  auto link = link_.lock();
  if (!link) return;
  std::promise<void> done;
  std::future<void> idle = done.get_future();
  // This marker goes to the back of the list, so when it runs, the jobs added before it have
  // finished. Calling this from inside a job would block forever, since the marker could not start
  // until that job returned.
  run_in_order(*link, [&done] { done.set_value(); });
  idle.wait();
}

}  // namespace zentravo::device_link
