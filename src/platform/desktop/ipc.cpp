#include "platform/desktop/ipc.hpp"

#include <algorithm>
#include <unordered_set>

#include "common/base64.hpp"
#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "platform/desktop/app.hpp"

namespace zentravo::platform {

Resolver& Resolver::operator=(Resolver&& other) noexcept {
  if (this != &other) {
    if (reply_) reject("command was abandoned before it answered");
    reply_ = std::exchange(other.reply_, nullptr);
    bytes_reply_ = std::exchange(other.bytes_reply_, nullptr);
  }
  return *this;
}

Resolver::~Resolver() {
  if (reply_) reject("command was abandoned before it answered");
}

void Resolver::resolve(const Json& value) {
  auto text = write_json_checked(value);
  if (!text) {
    reject("could not encode the command result: " + text.error().text);
    return;
  }
  resolve_json(std::move(*text));
}

void Resolver::resolve_json(std::string value_json) {
  bytes_reply_ = nullptr;
  auto reply = std::exchange(reply_, nullptr);
  if (reply) reply(true, std::move(value_json));
}

void Resolver::resolve_json_bytes(std::string value_json, std::string_view base64_member, std::string bytes,
                                  std::size_t member_at) {
  if (!reply_) return;
  if (auto bytes_reply = std::exchange(bytes_reply_, nullptr)) {
    reply_ = nullptr;
    bytes_reply(std::move(value_json), std::move(bytes));
    return;
  }
  resolve_json(join_reply_bytes(value_json, {base64_member, bytes}, member_at));
}

void Resolver::reject(std::string_view text) {
  bytes_reply_ = nullptr;
  auto reply = std::exchange(reply_, nullptr);
  if (!reply) return;
  // Replace invalid UTF-8 rather than throw: an error text must always reach the page.
  reply(false, write_json(Json(std::string(text))));
}

void Resolver::answer(Result<Json> result) {
  if (result) {
    resolve(*result);
  } else {
    reject(result.error().text);
  }
}

Channel::Channel(std::weak_ptr<Frontend> frontend, std::uint64_t id)
    : frontend_(std::move(frontend)), id_(id), sequence_(std::make_shared<Sequence>()) {}

bool Channel::send(const Json& message) const {
  return send_json(write_json(message));
}

bool Channel::send_json(const std::string& message_json) const {
  auto target = frontend_.lock();
  if (!target) return false;
  // The index is taken and the message handed over under one lock, so indexes follow the send order.
  std::lock_guard guard(sequence_->lock);
  return target->offer_channel(id_, sequence_->next++, message_json);
}

bool Channel::send_bytes(const std::string& message_json, const ChannelBytes& payload) const {
  auto target = frontend_.lock();
  if (!target) return false;
  std::lock_guard guard(sequence_->lock);
  return target->offer_channel_bytes(id_, sequence_->next++, message_json, payload);
}

namespace {

// `json` with `payload` added as Base64 to an object at `at`: its closing brace, or the boundary between
// two of its members (just before or just after their comma).
std::string join_bytes_at(std::string_view json, std::size_t at, const ChannelBytes& payload) {
  std::string out(json.substr(0, at));
  out.reserve(json.size() + payload.base64_member.size() + (payload.bytes.size() + 2) / 3 * 4 + 8);
  if (!out.empty() && out.back() != '{' && out.back() != ',') out += ',';
  out += '"';
  out += payload.base64_member;
  out += "\":\"";
  // The Base64 alphabet needs no escaping.
  out += encode_base64(payload.bytes);
  out += '"';
  if (at < json.size() && json[at] != '}' && json[at] != ',') out += ',';
  out += json.substr(at);
  return out;
}

}  // namespace

std::string join_channel_bytes(std::string_view message_json, const ChannelBytes& payload) {
  // The writers close the message with the object's brace and the message's own.
  return join_bytes_at(message_json, message_json.size() >= 2 ? message_json.size() - 2 : 0, payload);
}

std::string join_reply_bytes(std::string_view value_json, const ChannelBytes& payload,
                             std::size_t member_at) {
  const std::size_t close = value_json.empty() ? 0 : value_json.size() - 1;
  return join_bytes_at(value_json, std::min(member_at, close), payload);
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

namespace {

// "~" and "/" in a pointer's token are written "~0" and "~1".
std::string pointer_token(std::string_view name) {
  std::string token;
  for (const char c : name) {
    if (c == '~') {
      token += "~0";
    } else if (c == '/') {
      token += "~1";
    } else {
      token += c;
    }
  }
  return token;
}

std::string pointer_name(std::string_view token) {
  std::string name;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
      name += token[i + 1] == '0' ? '~' : '/';
      ++i;
    } else {
      name += token[i];
    }
  }
  return name;
}

// The part of a call's text that is read, as the page's calls have always been read: one byte order mark
// at the start is passed over, and a NUL byte ends the text (so whatever follows a complete call there is
// ignored, and a NUL anywhere else leaves the call unfinished).
std::string_view readable_part(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

// A scalar as a call's arguments hold it, or an empty container to fill. "-0" is the integer 0 there,
// where the reading rules keep it as a float.
Json shell_of(const JsonValue& value) {
  if (value.kind == JsonKind::floating && value.text == "-0") return Json(std::int64_t{0});
  return to_nlohmann_shell(value);
}

// One container on the way down the tree: the JSON it fills, and the element or member being read.
struct OpenContainer {
  const JsonValue* value;
  Json* out;
  std::size_t next = 0;
  std::unordered_set<std::string_view> names;  // an object's member names read so far
};

std::string pointer_to_current(const std::vector<OpenContainer>& open) {
  std::string pointer;
  for (const OpenContainer& level : open) {
    pointer += '/';
    pointer += level.value->is_object() ? pointer_token(level.value->members[level.next - 1].name)
                                        : std::to_string(level.next - 1);
  }
  return pointer;
}

// The tree as a call's arguments hold it (a repeated member keeps its last value), noting where each
// repeated member sits in document order. A call may nest deeper than any stored document, so the walk
// keeps its own stack.
Json call_json(const JsonValue& tree, std::vector<std::string>& repeated) {
  Json root = shell_of(tree);
  std::vector<OpenContainer> open;
  if (tree.is_array() || tree.is_object()) open.push_back({&tree, &root});
  while (!open.empty()) {
    OpenContainer& at = open.back();
    const JsonValue* child = nullptr;
    Json* slot = nullptr;
    if (at.value->is_array()) {
      if (at.next == at.value->elements.size()) {
        open.pop_back();
        continue;
      }
      child = &at.value->elements[at.next++];
      slot = &at.out->emplace_back(shell_of(*child));
    } else {
      if (at.next == at.value->members.size()) {
        open.pop_back();
        continue;
      }
      const JsonMember& member = at.value->members[at.next++];
      if (!at.names.insert(member.name).second) repeated.push_back(pointer_to_current(open));
      child = &member.value;
      slot = &((*at.out)[member.name] = shell_of(*child));
    }
    if (child->is_array() || child->is_object()) open.push_back({child, slot});
  }
  return root;
}

}  // namespace

ParsedCallText parse_call_text(std::string_view text) {
  ParsedCallText parsed;
  auto tree = parse_json(readable_part(text), {.limit_nesting = false});
  if (!tree) {
    parsed.value = Json(Json::value_t::discarded);
    return parsed;
  }
  parsed.value = call_json(*tree, parsed.repeated_members);
  return parsed;
}

std::vector<std::string> ParsedCallText::repeated_within(std::string_view pointer) const {
  std::vector<std::string> inside;
  for (const std::string& repeated : repeated_members) {
    if (repeated.size() > pointer.size() && repeated.starts_with(pointer) &&
        repeated[pointer.size()] == '/') {
      inside.push_back(repeated.substr(pointer.size()));
    }
  }
  return inside;
}

bool ParsedCallText::repeats(std::string_view pointer) const {
  return std::find(repeated_members.begin(), repeated_members.end(), pointer) != repeated_members.end();
}

std::optional<std::string> repeated_member_refusal(std::string_view command, const ParsedCallText& parsed) {
  if (parsed.repeated_members.empty()) return std::nullopt;
  const std::string_view first = parsed.repeated_members.front();
  const std::string name = pointer_name(first.substr(first.rfind('/') + 1));
  constexpr std::string_view kArgs = "/args/";
  if (first.starts_with(kArgs)) {
    const std::string_view inside = first.substr(kArgs.size());
    const std::string key = pointer_name(inside.substr(0, inside.find('/')));
    return invalid_args_error(command, key, "duplicate field `" + name + "`");
  }
  return "invalid call: duplicate field `" + name + "`";
}

namespace {

// Whether `value` nests more than `limit` containers deep, walked level by level without recursion.
bool nests_deeper_than(const Json& value, std::size_t limit) {
  std::vector<const Json*> level{&value};
  std::vector<const Json*> next;
  std::size_t depth = 0;
  while (!level.empty()) {
    next.clear();
    for (const Json* at : level) {
      if (!at->is_structured()) continue;
      for (const Json& child : *at) next.push_back(&child);
    }
    const bool containers =
        std::any_of(level.begin(), level.end(), [](const Json* at) { return at->is_structured(); });
    if (!containers) return false;
    if (++depth > limit) return true;
    std::swap(level, next);
  }
  return false;
}

}  // namespace

std::optional<std::string> too_deep_argument_refusal(std::string_view command, const Json& args) {
  if (!args.is_object()) return std::nullopt;
  for (const auto& [key, value] : args.items()) {
    if (nests_deeper_than(value, kMaxArgumentDepth)) {
      return invalid_args_error(command, key,
                                "nested deeper than " + std::to_string(kMaxArgumentDepth) + " levels");
    }
  }
  return std::nullopt;
}

std::optional<std::string> repeated_member_of_argument(const Invocation& call, std::string_view key) {
  const std::string at = "/" + pointer_token(key);
  for (const std::string& repeated : call.repeated_members) {
    if (repeated == at ||
        (repeated.starts_with(at) && repeated.size() > at.size() && repeated[at.size()] == '/')) {
      return pointer_name(std::string_view(repeated).substr(repeated.rfind('/') + 1));
    }
  }
  return std::nullopt;
}

Result<Channel> channel_argument(const Invocation& call, std::string_view key) {
  auto it = call.args.find(std::string(key));
  if (it == call.args.end() || it->is_null()) return fail(missing_key_error(call.command, key));
  if (!it->is_object() || it->size() != 1 || !it->contains("__channel") ||
      !(*it)["__channel"].is_number_unsigned()) {
    return fail(invalid_args_error(call.command, key, "expected a channel"));
  }
  const auto id = (*it)["__channel"].get<std::uint64_t>();
  if (id == 0) {
    return fail(invalid_args_error(call.command, key, "channel 0 is reserved; channels start at 1"));
  }
  std::weak_ptr<Frontend> frontend;
  if (call.channel_target) {
    frontend = *call.channel_target;
  } else if (call.app) {
    frontend = call.app->frontend();
  }
  return Channel(frontend, id);
}

}  // namespace zentravo::platform
