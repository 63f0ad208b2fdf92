/*
 * Answers one invocation with the JSON text of a result frame. `answer_invocation` first looks for
 * a stored answer under the invocation's id; failing that, `fresh_reply` checks the account, the
 * kind of authentication, the remote control setting and the deadline, runs the method, and the
 * encoded reply is stored for repeats. A refusal is an ordinary frame with `ok` false, whereas an
 * error value means that no frame could be made. Looking up and storing take the cache's lock
 * separately, so invocations must be answered one after another: two overlapping ones with the
 * same id would both run.
 */
#include "device_link/invocations.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <utility>

#include "common/clock.hpp"
#include "common/identifier.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"
#include "terminals/runtime/records/record_changes.hpp"
#include "terminals/runtime/records/terminal_history.hpp"
#include "terminals/runtime/terminal_guards.hpp"

namespace zentravo::device_link {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

constexpr std::string_view kNotSignedInText = "this device is not signed in to Zentravo";
constexpr std::string_view kRemoteControlOffText = "Remote control is turned off on this device.";
constexpr std::string_view kOtherAccountText = "this device is signed in as a different Zentravo account";
constexpr std::string_view kDeadlineText = "the request deadline is outside the Device Link protocol range";
constexpr std::string_view kTerminalIdRequiredText = "terminal.set_channel requires a `terminalId`";
constexpr std::string_view kChannelIdRequiredText = "terminal.set_channel requires a `channelId`";
// Given as `deviceId` by "device.describe" while the link's status holds no device id.
constexpr std::string_view kUnregisteredDeviceId = "unregistered";

// How far a request's deadline may lie from this device's clock, in milliseconds.
constexpr std::uint64_t kDeadlinePast = 60000;
constexpr std::uint64_t kDeadlineFuture = 115000;
constexpr std::size_t kChannelIdLimit = 512;

// Each refusal in this file is built here, so they share one code and are marked as not worth
// retrying.
InvokeError make_denied_error(std::string message) {
  return InvokeError{"denied", std::move(message), false};
}

// The invocation's id goes back in the reply, which is how the two are matched.
outbound::Result denied(const inbound::Invoke& invoke, std::string message) {
  outbound::Result reply;
  reply.id = invoke.id;
  reply.ok = false;
  reply.error = make_denied_error(std::move(message));
  return reply;
}

outbound::Result succeeded(const inbound::Invoke& invoke, nlohmann::json result) {
  outbound::Result reply;
  reply.id = invoke.id;
  reply.ok = true;
  reply.result = std::move(result);
  return reply;
}

// The member's text without surrounding white space, when it is a string with something left.
std::optional<std::string> required_text(const nlohmann::json& params, const char* key) {
  // `params` can be null or any other JSON value, so its shape is checked before the look-up. " t1
  // " gives "t1"; a number, a missing member and a text of blanks all give none.
  if (!params.is_object()) return std::nullopt;
  auto found = params.find(key);
  if (found == params.end() || !found->is_string()) return std::nullopt;
  auto trimmed = trim_white_space(found->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Takes its arguments by value, so the coroutine owns them while it runs on the pool. It never
// suspends inside the call, so the terminal operation begins and ends on one thread.
awaitable<Result<std::string>> channel_on_pool(std::shared_ptr<DeviceLinkShared> link,
                                               std::string terminal_id, std::string channel_id) {
  co_return set_terminal_channel(*link, terminal_id, channel_id);
}

// The reply to an invocation that passed the cache; none when it must not be stored.
struct Fresh {
  outbound::Result reply;
  // False only for the refusal of a device that is not signed in, so the same id sent again after
  // a sign-in is judged anew. Other refusals are stored like successes.
  bool store = true;
};

// `invoke` may be a reference because `answer_invocation` keeps the object in its own frame until
// this coroutine ends. The checks run in a fixed order and the first that fails decides the text
// of the refusal.
awaitable<Result<Fresh>> fresh_reply(std::shared_ptr<DeviceLinkShared> link, const inbound::Invoke& invoke,
                                     std::uint64_t now) {
  auto principal = link->principal_slot().principal();
  if (!principal) co_return Fresh{denied(invoke, std::string(kNotSignedInText)), false};
  // Only the account is compared below: the token leaves this frame at once.
  const std::string user_id = principal->user_id;
  wipe_secret(principal->access_token);
  principal.reset();

  const DeviceDescriptor device = link->descriptor();
  const DeviceCapabilities capabilities = build_capabilities(*link);
  const DeviceLinkStatus status = link->status_board().status();
  const std::string device_id = status.device_id.value_or(std::string(kUnregisteredDeviceId));

  if (invoke.auth.kind != "session") {
    co_return Fresh{denied(invoke, "this Zentravo Desktop only accepts session-authenticated requests; `" +
                                       invoke.auth.kind + "` needs a newer app")};
  }
  if (!capabilities.remote_control) co_return Fresh{denied(invoke, std::string(kRemoteControlOffText))};
  // An invocation made for one account is refused once another is bound here.
  if (invoke.actor.user_id != user_id) co_return Fresh{denied(invoke, std::string(kOtherAccountText))};
  // `now` is the arrival time, so waiting behind other invocations does not make a request late.
  // With `now` at 1000000, deadlines from 940000 to 1115000 pass, both ends included. The
  // comparison keeps the unsigned subtraction from wrapping: at 50000 the earliest is 0.
  const std::uint64_t earliest = now > kDeadlinePast ? now - kDeadlinePast : 0;
  if (invoke.deadline_at < earliest || invoke.deadline_at > now + kDeadlineFuture) {
    co_return Fresh{denied(invoke, std::string(kDeadlineText))};
  }

  if (invoke.method == "ping") {
    co_return Fresh{succeeded(invoke, nlohmann::json{{"pong", true}, {"at", now}})};
  }
  if (invoke.method == "device.describe") {
    auto device_value = descriptor_to_value(device);
    if (!device_value) co_return device_value.error();
    auto capabilities_value = capabilities_to_value(capabilities);
    if (!capabilities_value) co_return capabilities_value.error();
    nlohmann::json result = nlohmann::json::object();
    result["installationId"] = link->installation_id();
    result["deviceId"] = device_id;
    result["protocol"] = 1;
    result["device"] = std::move(*device_value);
    result["capabilities"] = std::move(*capabilities_value);
    result["supportedMethods"] = build_supported_methods();
    result["at"] = now;
    co_return Fresh{succeeded(invoke, std::move(result))};
  }
  if (invoke.method == "terminal.set_channel") {
    auto terminal_id = required_text(invoke.params, "terminalId");
    if (!terminal_id) co_return Fresh{denied(invoke, std::string(kTerminalIdRequiredText))};
    auto channel_id = required_text(invoke.params, "channelId");
    if (!channel_id) co_return Fresh{denied(invoke, std::string(kChannelIdRequiredText))};
    // The history save blocks on the disk: it runs on the pool so the link's heartbeats go on meanwhile.
    auto changed = co_await asio::co_spawn(
        link->blocking_executor(), channel_on_pool(link, *terminal_id, *channel_id), asio::use_awaitable);
    // A failed change is answered with a refusal, not an error value, so the backend gets the
    // reason.
    if (!changed) co_return Fresh{denied(invoke, changed.error().text)};
    co_return Fresh{succeeded(invoke, nlohmann::json{{"terminalId", std::move(*changed)},
                                                     {"channelId", std::move(*channel_id)},
                                                     {"at", now}})};
  }
  // Any method without a branch above ends here, after the same checks as the known ones.
  co_return Fresh{denied(invoke, "`" + invoke.method +
                                     "` is not supported by this device (Zentravo Desktop " +
                                     device.app_version + "); terminal control arrives in a later release")};
}

}  // namespace

nlohmann::json build_supported_methods() {
  // Each name has a branch in `fresh_reply`; one added there must be added here too, or
  // "device.describe" will not report it.
  return nlohmann::json::array({"ping", "device.describe", "terminal.set_channel"});
}

void prune_invoke_cache(InvokeResultCache& cache, std::uint64_t now, std::uint64_t retention) {
  std::erase_if(cache.entries, [&](const InvokeResultCache::Entry& entry) {
    // An entry stamped later than `now`, as after the clock was set back, counts as new; a plain
    // subtraction would wrap to a huge age and drop it. With a retention of 10, an entry stored at
    // 100 stays at 109 and goes at 110.
    const std::uint64_t age = now > entry.stored_at ? now - entry.stored_at : 0;
    return age >= retention;
  });
}

std::optional<std::string> find_cached_result(DeviceLinkShared& link, const std::string& invoke_id,
                                              std::uint64_t now) {
  // Prunes before it searches, so an expired answer is never returned, and gives back a copy,
  // which stays valid after the lock is released.
  return link.invoke_cache().with([&](InvokeResultCache& cache) -> std::optional<std::string> {
    prune_invoke_cache(cache, now, InvokeResultCache::kRetentionMillis);
    for (const auto& entry : cache.entries) {
      if (entry.invoke_id == invoke_id) return entry.frame;
    }
    return std::nullopt;
  });
}

void store_invoke_result(DeviceLinkShared& link, const std::string& invoke_id, std::uint64_t now,
                         std::string frame) {
  link.invoke_cache().with([&](InvokeResultCache& cache) {
    prune_invoke_cache(cache, now, InvokeResultCache::kRetentionMillis);
    // Removing an older entry with this id keeps ids unique. New entries go to the back, so the
    // front holds those stored longest ago, and the trimming below removes them first.
    std::erase_if(cache.entries,
                  [&](const InvokeResultCache::Entry& entry) { return entry.invoke_id == invoke_id; });
    cache.entries.push_back({invoke_id, now, std::move(frame)});
    if (cache.entries.size() > InvokeResultCache::kCapacity) {
      const auto excess = static_cast<std::ptrdiff_t>(cache.entries.size() - InvokeResultCache::kCapacity);
      cache.entries.erase(cache.entries.begin(), cache.entries.begin() + excess);
    }
  });
}

Result<std::string> set_terminal_channel(DeviceLinkShared& link, const std::string& terminal_id,
                                         const std::string& channel_id) {
  const auto& runtime = link.terminals();
  // This check and the one on the channel id need no terminal state, so they refuse before an
  // operation is begun.
  if (auto enabled = terminals::ensure_terminals_enabled(link.terminals_enabled()); !enabled) {
    return enabled.error();
  }
  auto channel = validate_identifier(channel_id, "channel id", kChannelIdLimit);
  if (!channel) return channel.error();

  // Held to the end, as every terminal operation does, so no principal change or other operation
  // moves the terminal meanwhile.
  const auto operation = runtime->begin_operation();
  auto principal = terminals::require_terminal_principal(*runtime);
  if (!principal) return principal.error();
  auto owned = terminals::find_owned_terminal(*runtime, *principal, terminal_id);
  if (!owned) return owned.error();
  // Already in that channel: succeeds without a save, a new `updated_at` or a change event.
  if (owned->channel_id == *channel) return owned->id;

  const std::uint64_t now = now_unix_millis();
  auto changed = runtime->records().update(terminal_id, [&](terminals::TerminalRecord& record) {
    record.channel_id = *channel;
    record.updated_at = now;
  });
  // No record came back from the update, so there is nothing to save or announce.
  if (!changed) return fail("terminal not found");
  // Saved before it is announced, so this function emits no event for a change whose save failed.
  if (auto saved = terminals::save_terminal_history(*runtime); !saved) return saved.error();
  terminals::emit_terminal_changed(*runtime, *changed);
  return changed->id;
}

awaitable<Result<std::string>> answer_invocation(std::shared_ptr<DeviceLinkShared> link,
                                                 inbound::Invoke invoke, std::uint64_t now) {
  // A hit skips the checks and the method, so a repeated "terminal.set_channel" does not run
  // twice.
  if (auto cached = find_cached_result(*link, invoke.id, now)) co_return std::move(*cached);
  auto fresh = co_await fresh_reply(link, invoke, now);
  if (!fresh) co_return fresh.error();
  auto text = encode_device_frame(fresh->reply);
  if (!text) co_return text.error();
  // Stored only once encoded, and stamped with the arrival time, so retention counts from arrival.
  // The cache gets a copy because the text itself is moved out as the answer.
  if (fresh->store) store_invoke_result(*link, invoke.id, now, *text);
  co_return std::move(*text);
}

}  // namespace zentravo::device_link
