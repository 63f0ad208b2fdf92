#pragma once
// The framework side of IPC: one invocation per command call from the page, a one-shot resolver that
// answers it, ordered per-call channels and the front end that app events and channel messages reach.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace zentravo::platform {

using Json = nlohmann::json;

// Bytes a channel message carries beside its JSON. A front end that hands bytes over as they are gives the
// page them as the member "bytes" of the message's last object; one that speaks only JSON adds them to
// that object as Base64 under `base64_member`.
struct ChannelBytes {
  std::string_view base64_member;
  std::string_view bytes;
};

// `message_json`, whose last member is an object, with `payload` added to that object as Base64: what a
// JSON-only front end sends for a message with bytes.
std::string join_channel_bytes(std::string_view message_json, const ChannelBytes& payload);
// `value_json`, a JSON object, with `payload` added to it as Base64: what a JSON-only front end answers for
// a reply with bytes. The member goes at offset `member_at` of `value_json`, which lies between two of the
// object's members (at their comma or just after it); past the end, or by default, it goes last.
std::string join_reply_bytes(std::string_view value_json, const ChannelBytes& payload,
                             std::size_t member_at = std::string_view::npos);

// Where app events and channel messages go: the window's web view, or the harness's standard output.
// Thread affinity: any thread; implementations keep the order of calls made from one thread.
class Frontend {
 public:
  virtual ~Frontend() = default;
  virtual void emit_event(const std::string& name, const std::string& payload_json) = 0;
  // `message_json` must be well-formed JSON text: the window's front end puts it into the page as a
  // script value as it stands (the writers of the JSON helpers and `Json::dump` give nothing else).
  virtual void send_channel(std::uint64_t channel_id, std::uint64_t index,
                            const std::string& message_json) = 0;
  // Like `send_channel`, but false when the front end refuses the message, after which the channel's
  // sender stops using it. A front end without a limit takes everything.
  virtual bool offer_channel(std::uint64_t channel_id, std::uint64_t index, const std::string& message_json) {
    send_channel(channel_id, index, message_json);
    return true;
  }
  // Like `offer_channel`, for a message with bytes (see ChannelBytes).
  virtual bool offer_channel_bytes(std::uint64_t channel_id, std::uint64_t index,
                                   const std::string& message_json, const ChannelBytes& payload) {
    return offer_channel(channel_id, index, join_channel_bytes(message_json, payload));
  }
};

// The reply of one call, used exactly once. A resolver dropped unused (a body that threw, a task that
// was abandoned) still answers, so no call on the page is left pending forever.
class Resolver {
 public:
  // ok: `json` is the result's JSON text; not ok: `json` is the error text as a JSON string.
  using Reply = std::function<void(bool ok, std::string json)>;
  // A successful reply whose bytes go beside its JSON as they are (see ChannelBytes).
  using BytesReply = std::function<void(std::string value_json, std::string bytes)>;

  Resolver() = default;
  explicit Resolver(Reply reply) : reply_(std::move(reply)) {}
  Resolver(Reply reply, BytesReply bytes_reply)
      : reply_(std::move(reply)), bytes_reply_(std::move(bytes_reply)) {}
  Resolver(Resolver&& other) noexcept
      : reply_(std::exchange(other.reply_, nullptr)),
        bytes_reply_(std::exchange(other.bytes_reply_, nullptr)) {}
  Resolver& operator=(Resolver&& other) noexcept;
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  ~Resolver();

  void resolve(const Json& value);
  void resolve_json(std::string value_json);
  // `value_json` is a JSON object. A front end that takes bytes as they are gives the page `bytes` as the
  // object's member "bytes"; for any other they are joined into the object as Base64 under `base64_member`,
  // at `member_at` as `join_reply_bytes` places it.
  void resolve_json_bytes(std::string value_json, std::string_view base64_member, std::string bytes,
                          std::size_t member_at = std::string_view::npos);
  void reject(std::string_view text);
  void answer(Result<Json> result);
  bool pending() const { return static_cast<bool>(reply_); }

 private:
  Reply reply_;
  BytesReply bytes_reply_;
};

// An ordered message channel named by a command argument `{"__channel": K}`. Copies share one sequence,
// so messages sent from any thread carry increasing indexes in the order they were sent.
class Channel {
 public:
  Channel(std::weak_ptr<Frontend> frontend, std::uint64_t id);
  std::uint64_t id() const { return id_; }
  // False once the front end is gone or refuses the channel.
  bool send(const Json& message) const;
  bool send_json(const std::string& message_json) const;
  bool send_bytes(const std::string& message_json, const ChannelBytes& payload) const;

 private:
  struct Sequence {
    std::mutex lock;
    std::uint64_t next = 0;
  };
  std::weak_ptr<Frontend> frontend_;
  std::uint64_t id_;
  std::shared_ptr<Sequence> sequence_;
};

class App;

struct Invocation {
  std::string command;
  Json args = Json::object();
  Resolver resolver;
  std::shared_ptr<App> app;
  std::vector<std::string> access;  // capability entries resolved for this call; passed along, unread
  // Members of `args`, at any depth, that repeat a name earlier in their object, as JSON pointers
  // ("/input/title") in document order. `args` keeps only the last value of each, so a reader that must
  // refuse a repeated member learns of it here.
  std::vector<std::string> repeated_members;
  // Where this call's channels send: the page that made the call, so a page that has since been left
  // never receives them. None: the application's front end.
  std::optional<std::weak_ptr<Frontend>> channel_target;
};

// A call's JSON text, read by the system's JSON reader at any depth of nesting, with one byte order mark
// at the start passed over and a NUL byte ending the text. A repeated member keeps its last value, and
// every repeated member is noted (see Invocation::repeated_members); "-0" reads as the integer 0. `value`
// is discarded when the text is not JSON.
struct ParsedCallText {
  Json value;
  std::vector<std::string> repeated_members;
  // The pointers that lie inside the member at `pointer` ("/args"), made relative to it.
  std::vector<std::string> repeated_within(std::string_view pointer) const;
  // Whether the member at `pointer` ("/id") itself repeats.
  bool repeats(std::string_view pointer) const;
};
ParsedCallText parse_call_text(std::string_view text);

// The refusal of a call whose text names a member twice in any object, at any level: the first such
// member decides. One inside the arguments gives the invalid-arguments text of the argument that holds
// it, "duplicate field `x`" (the argument's own name when the argument itself repeats); any other gives
// "invalid call: duplicate field `x`". None when no member repeats. A repeated "id" leaves no call to
// answer: the reader checks `repeats("/id")` first.
std::optional<std::string> repeated_member_refusal(std::string_view command, const ParsedCallText& parsed);

// How deep one argument may nest: as deep as any document the system reads, so that an argument read
// again as a document of its own (a structured argument) reads as it was sent. The page may send any
// depth, and writing or copying a value walks it recursively.
inline constexpr std::size_t kMaxArgumentDepth = 127;

// The refusal of a call with an argument nested deeper than kMaxArgumentDepth: the invalid-arguments text
// of the first such argument, "nested deeper than 127 levels". Checked without recursion, before anything
// else reads the arguments. None when every argument is within the limit.
std::optional<std::string> too_deep_argument_refusal(std::string_view command, const Json& args);

// The name of the first member repeated at argument `key` or anywhere inside it, or none.
std::optional<std::string> repeated_member_of_argument(const Invocation& call, std::string_view key);

// The framework's argument and state texts.
std::string missing_key_error(std::string_view command, std::string_view key);
std::string invalid_args_error(std::string_view command, std::string_view key, std::string_view reason);
std::string state_not_managed_error(std::string_view field, std::string_view command);
std::string command_not_found_error(std::string_view command);

// Reads the channel named by argument `key` (`{"__channel": K}`). Channels are numbered from 1: 0 names
// no channel (the window's replies with bytes travel under it), and is refused.
Result<Channel> channel_argument(const Invocation& call, std::string_view key);

}  // namespace zentravo::platform
