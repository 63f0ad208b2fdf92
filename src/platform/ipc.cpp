/*
 * Carries command answers and channel messages to the page and words the command errors. A
 * resolver keeps its reply callback until the first answer takes it out, so a second answer does
 * nothing, and one dropped unanswered rejects. A channel holds the frontend weakly and numbers its
 * messages from a locked sequence.
 */
#include "platform/ipc.hpp"

#include "platform/app.hpp"

namespace zentravo::platform {

Resolver& Resolver::operator=(Resolver&& other) noexcept {
  if (this != &other) {
    // The old command is rejected before its callback is overwritten; otherwise it would never be
    // answered.
    if (reply_) reject("command was abandoned before it answered");
    reply_ = std::exchange(other.reply_, nullptr);
  }
  return *this;
}

Resolver::~Resolver() {
  if (reply_) reject("command was abandoned before it answered");
}

void Resolver::resolve(const Json& value) {
  std::string text;
  try {
    // A strict dump throws on invalid UTF-8. The callback is still held at this point, so the
    // failure can go out as a rejection.
    text = value.dump();
  } catch (const std::exception& e) {
    reject(std::string("could not encode the command result: ") + e.what());
    return;
  }
  resolve_json(std::move(text));
}

void Resolver::resolve_json(std::string value_json) {
  // Emptied before the call, so a callback that comes back to this resolver finds nothing left to
  // answer.
  auto reply = std::exchange(reply_, nullptr);
  if (reply) reply(true, std::move(value_json));
}

void Resolver::reject(std::string_view text) {
  auto reply = std::exchange(reply_, nullptr);
  if (!reply) return;
  // Replace invalid UTF-8 rather than throw: an error text must always reach the page.
  reply(false, Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Resolver::answer(Result<Json> result) {
  if (result) {
    resolve(*result);
  } else {
    reject(result.error().text);
  }
}

// Each construction starts a sequence of its own, so two channels built from one id number their
// messages independently.
Channel::Channel(std::weak_ptr<Frontend> frontend, std::uint64_t id)
    : frontend_(std::move(frontend)), id_(id), sequence_(std::make_shared<Sequence>()) {}

bool Channel::send(const Json& message) const {
  return send_json(message.dump(-1, ' ', false, Json::error_handler_t::replace));
}

bool Channel::send_json(const std::string& message_json) const {
  auto target = frontend_.lock();
  if (!target) return false;
  // The index is taken and the message handed over under one lock, so indexes follow the send order.
  std::lock_guard guard(sequence_->lock);
  // The index is used up even when offer_channel returns false.
  return target->offer_channel(id_, sequence_->next++, message_json);
}

std::string missing_key_error(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string invalid_args_error(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

std::string state_not_managed_error(std::string_view field, std::string_view command) {
  return "state not managed for field `" + std::string(field) + "` on command `" + std::string(command) +
         "`. You must call `.manage()` before using this command";
}

std::string command_not_found_error(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

Result<Channel> channel_argument(const Invocation& call, std::string_view key) {
  auto it = call.args.find(std::string(key));
  if (it == call.args.end() || it->is_null()) return fail(missing_key_error(call.command, key));
  // Parsed from JSON, {"__channel": 7} passes; -1, 7.5 or a second key beside it is refused as
  // invalid. An absent or null argument was already reported as missing.
  if (!it->is_object() || it->size() != 1 || !it->contains("__channel") ||
      !(*it)["__channel"].is_number_unsigned()) {
    return fail(invalid_args_error(call.command, key, "expected a channel"));
  }
  std::weak_ptr<Frontend> frontend;
  // Without an app the weak pointer stays empty, and every send on the channel returns false.
  if (call.app) frontend = call.app->frontend();
  return Channel(frontend, (*it)["__channel"].get<std::uint64_t>());
}

}  // namespace zentravo::platform
