/*
 * Turns device frames into compact JSON text and strict JSON text back into cloud frames. On the
 * way out the variant's alternative picks a `write_members` overload; the nested writers throw
 * `Unencodable` for a value the serializer refuses, and the public functions turn that into an
 * error value. On the way in the text is parsed into a tree, `type` settles the kind, and that
 * kind's table of fields fills the struct in place. The kind index ties the tables of names and
 * the switch in `read_members` together, so their order must agree.
 */
#include "device_link/frames.hpp"

#include <array>
#include <iterator>
#include <optional>
#include <vector>

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"

namespace zentravo::device_link {
namespace {

// --- writing ---------------------------------------------------------------------------------------

// The serializer's refusal of a value, carried out of the nested writers to the public ones below,
// which turn it into an error value.
struct Unencodable {
  // Holds the serializer's full message; the bracketed tag is cut off only where the message is
  // turned into an error value.
  std::string text;
};

// Texts and generic values alike go through one serializer, so a frame has one escaping throughout and
// bytes that are not UTF-8 stop the frame here rather than reaching the backend in a text message.
void append_generic(std::string& buf, const nlohmann::json& value) {
  auto text = write_json_checked(value);
  // Throwing spares each nested writer a check of its own. The buffer keeps what was written
  // before, so whoever catches this must not use the text.
  if (!text) throw Unencodable{std::move(text.error().text)};
  buf += *text;
}

// For texts whose content is not fixed here: wrapping them in a JSON value has them checked and
// escaped. Fixed words such as `type` and the platform go through the writer's `string` instead.
void write_text(JsonObjectWriter& object, std::string_view name, std::string_view text) {
  append_generic(object.member(name), nlohmann::json(std::string(text)));
}

// An absent text is written as null, so the member is there either way. `result` and `error` of a
// result frame differ: they are left out.
void write_optional_text(JsonObjectWriter& object, std::string_view name,
                         const std::optional<std::string>& text) {
  if (text) {
    write_text(object, name, *text);
  } else {
    object.null(name);
  }
}

// The nested object goes into the frame's own text, so it must be closed before the frame takes
// its next member.
void write_descriptor(JsonObjectWriter& frame, const DeviceDescriptor& d) {
  JsonObjectWriter device(frame.member("device"));
  write_text(device, "name", d.name);
  device.string("platform", device_platform_text(d.platform));
  write_optional_text(device, "arch", d.arch);
  device.string("appLine", app_line_text(d.app_line));
  write_text(device, "appVersion", d.app_version);
  write_optional_text(device, "channel", d.channel);
  device.close();
}

// Shared by the hello frame, the capabilities frame and `write_device_capabilities`, so a member
// added here shows up in all three. `capabilities_to_value` builds the same object separately and
// has to be kept in step.
void write_capabilities(JsonObjectWriter& frame, const DeviceCapabilities& c) {
  JsonObjectWriter caps(frame.member("capabilities"));
  caps.boolean("terminals", c.terminals);
  caps.boolean("remoteControl", c.remote_control);
  {
    // The block ends the array writer's life before `grants` is written to the same object.
    JsonArrayWriter providers(caps.member("providers"));
    for (const ProviderCapability& p : c.providers) {
      JsonObjectWriter entry(providers.element());
      write_text(entry, "provider", p.provider);
      entry.boolean("installed", p.installed);
      entry.boolean("eventBridgeReady", p.event_bridge_ready);
      entry.boolean("transcriptSupported", p.transcript_supported);
      entry.close();
    }
    providers.close();
  }
  if (c.grants) {
    append_generic(caps.member("grants"), *c.grants);
  } else {
    caps.null("grants");
  }
  caps.close();
}

std::string_view decision_text(outbound::ConfirmDecision decision) {
  switch (decision) {
    case outbound::ConfirmDecision::approved:
      return "approved";
    case outbound::ConfirmDecision::declined:
      return "declined";
    case outbound::ConfirmDecision::timeout:
      return "timeout";
  }
  // Reached only by a value outside the three enumerators. The switch has no default, so a
  // compiler that warns about unhandled enumerators can point out a new one.
  return "timeout";
}

// One overload for each alternative of `DeviceFrame`; an alternative without one does not compile
// in `encode_device_frame`. The order of the calls is the order of the members in the text, which
// is why `type` comes first.
void write_members(JsonObjectWriter& f, const outbound::Hello& hello) {
  f.string("type", "hello");
  f.u64("protocol", hello.protocol);
  write_text(f, "installationId", hello.installation_id);
  write_descriptor(f, hello.device);
  write_capabilities(f, hello.capabilities);
  write_optional_text(f, "publicKey", hello.public_key);
}

void write_members(JsonObjectWriter& f, const outbound::Heartbeat& heartbeat) {
  f.string("type", "heartbeat");
  f.u64("at", heartbeat.at);
}

void write_members(JsonObjectWriter& f, const outbound::Capabilities& capabilities) {
  f.string("type", "capabilities");
  write_capabilities(f, capabilities.capabilities);
}

// `ok`, `result` and `error` are written as they stand, with no check that they fit together; that
// is up to whoever builds the frame. A ping answered at 1700000000000 for id a1 gives
// {"type":"result","id":"a1","ok":true,"result":{"at":1700000000000,"pong":true}}.
void write_members(JsonObjectWriter& f, const outbound::Result& result) {
  f.string("type", "result");
  write_text(f, "id", result.id);
  f.boolean("ok", result.ok);
  if (result.result) append_generic(f.member("result"), *result.result);
  if (result.error) {
    JsonObjectWriter error(f.member("error"));
    write_text(error, "code", result.error->code);
    write_text(error, "message", result.error->message);
    error.boolean("retryable", result.error->retryable);
    error.close();
  }
}

void write_members(JsonObjectWriter& f, const outbound::Event& event) {
  f.string("type", "event");
  write_text(f, "id", event.id);
  write_text(f, "jamId", event.jam_id);
  write_text(f, "terminalId", event.terminal_id);
  write_text(f, "kind", event.kind);
  // The payload may be any JSON value, a null one included, and is written whole; bytes in it that
  // are not UTF-8 fail the entire event frame.
  append_generic(f.member("payload"), event.payload);
  f.u64("at", event.at);
}

void write_members(JsonObjectWriter& f, const outbound::ConfirmPending& pending) {
  f.string("type", "confirm.pending");
  write_text(f, "id", pending.id);
  write_text(f, "requestId", pending.request_id);
}

void write_members(JsonObjectWriter& f, const outbound::ConfirmResolved& resolved) {
  f.string("type", "confirm.resolved");
  write_text(f, "id", resolved.id);
  write_text(f, "requestId", resolved.request_id);
  f.string("decision", decision_text(resolved.decision));
}

// The serializer's text without its "[json.exception.type_error.316] " tag.
std::string serializer_error_text(std::string_view text) {
  if (text.starts_with("[json.exception.")) {
    // Drops everything up to and including the bracket and the space after it. A text that has the
    // opening but no such close is kept whole.
    if (auto close = text.find("] "); close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

// --- reading ---------------------------------------------------------------------------------------

constexpr std::array<std::string_view, 4> kCloudFrameKinds = {"welcome", "invoke", "event.ack", "revoked"};
// Same order as the enumerators of `InvokeOrigin`, because `read_origin` casts the index: "mobile"
// is at 1 and becomes `InvokeOrigin::mobile`. A name put in the middle of only one of the two
// lists would shift the later origins.
constexpr std::array<std::string_view, 5> kOrigins = {"web", "mobile", "desktop", "mcp", "agent"};

// The reader words a struct's errors as "struct {name}"; a frame kind's members are named as a struct
// variant of the frame, hence the names below are given without the leading "struct ".
constexpr std::array<std::string_view, 4> kVariantNames = {
    "variant CloudFrame::Welcome", "variant CloudFrame::Invoke", "variant CloudFrame::EventAck",
    "variant CloudFrame::Revoked"};
constexpr std::string_view kFrameExpected = "internally tagged enum CloudFrame";

// The field keeps a reference to `target`, so it may be used only while the struct being filled is
// alive and has not moved.
JsonField required_text(std::string_view name, std::string& target) {
  return {name, Presence::required, PositionalEnd::refused,
          [&target](const JsonValue& v) { return store(target, read_json_string(v)); }};
}

JsonField required_u64(std::string_view name, std::uint64_t& target) {
  return {name, Presence::required, PositionalEnd::refused,
          [&target](const JsonValue& v) { return store(target, read_json_u64(v)); }};
}

Result<inbound::InvokeOrigin> read_origin(const JsonValue& value) {
  auto index = read_json_variant(value, kOrigins);
  if (!index) return index.error();
  return static_cast<inbound::InvokeOrigin>(*index);
}

// Fills a local actor through fields that refer to it, and returns it only when the whole struct
// was read; after an error the half-filled actor is dropped. The room, turn and grant ids may be
// absent, the other members may not.
Result<inbound::InvokeActor> read_actor(const JsonValue& value) {
  inbound::InvokeActor actor;
  const std::array<JsonField, 7> fields = {{
      required_text("userId", actor.user_id),
      {"origin", Presence::required, PositionalEnd::refused,
       [&](const JsonValue& v) { return store(actor.origin, read_origin(v)); }},
      required_text("jamId", actor.jam_id),
      optional_field("roomId", actor.room_id, read_json_string),
      optional_field("turnId", actor.turn_id, read_json_string),
      optional_field("grantId", actor.grant_id, read_json_string),
      required_text("surfaceLabel", actor.surface_label),
  }};
  if (auto read = read_json_struct(value, "InvokeActor", fields); !read) return read.error();
  return actor;
}

// Takes any text as `kind`; which kind this device accepts is decided later, in `fresh_reply`, so
// that an unknown one gets a proper refusal instead of failing the decode.
Result<inbound::InvokeAuth> read_auth(const JsonValue& value) {
  inbound::InvokeAuth auth;
  const std::array<JsonField, 2> fields = {{
      {"v", Presence::required, PositionalEnd::refused,
       [&](const JsonValue& v) { return store(auth.v, read_json_u32(v)); }},
      required_text("kind", auth.kind),
  }};
  if (auto read = read_json_struct(value, "InvokeAuth", fields); !read) return read.error();
  return auth;
}

// Each kind's members, each stored into `kind` as it is read.
std::array<JsonField, 5> members_of(inbound::Welcome& kind) {
  // The order also counts when a frame comes as an array, where values are matched by position:
  // ["welcome","d1","u1",1700000000000,30,90] gives device d1, user u1, a heartbeat of 30 seconds
  // and staleness after 90.
  return {{
      required_text("deviceId", kind.device_id),
      required_text("userId", kind.user_id),
      required_u64("serverTime", kind.server_time),
      required_u64("heartbeatSeconds", kind.heartbeat_seconds),
      required_u64("staleAfterSeconds", kind.stale_after_seconds),
  }};
}

std::array<JsonField, 6> members_of(inbound::Invoke& kind) {
  return {{
      required_text("id", kind.id),
      required_text("method", kind.method),
      {"params", Presence::optional, PositionalEnd::allowed,
       [&kind](const JsonValue& v) -> Result<void> {
         // Kept as whatever JSON value came, not only an object, so a method must check the shape
         // before it looks for members. When the member is absent, `params` stays at its default,
         // null.
         kind.params = to_nlohmann_json(v);
         return {};
       }},
      {"actor", Presence::required, PositionalEnd::refused,
       [&kind](const JsonValue& v) { return store(kind.actor, read_actor(v)); }},
      {"auth", Presence::required, PositionalEnd::refused,
       [&kind](const JsonValue& v) { return store(kind.auth, read_auth(v)); }},
      required_u64("deadlineAt", kind.deadline_at),
  }};
}

std::array<JsonField, 1> members_of(inbound::EventAck& kind) {
  return {{required_text("id", kind.id)}};
}

std::array<JsonField, 1> members_of(inbound::Revoked& kind) {
  return {{required_text("reason", kind.reason)}};
}

// Reads a kind's members from `body`: the frame object itself (whose `type` member, already read, is let
// through) or the array of the values that followed the type text.
template <class Kind>
Result<CloudFrame> read_kind(const JsonValue& body, std::size_t kind_index) {
  // The fields built next refer into this object, so it has to stay where it is until
  // `read_json_struct` is done; only then is it moved into the variant.
  Kind kind;
  const auto fields = members_of(kind);
  std::vector<JsonField> all(fields.begin(), fields.end());
  if (body.is_object())
    all.push_back({"type", Presence::optional, PositionalEnd::allowed,
                   [](const JsonValue&) -> Result<void> { return {}; }});
  if (auto read = read_json_struct(body, kVariantNames[kind_index], all); !read) return read.error();
  return CloudFrame{std::move(kind)};
}

Result<CloudFrame> read_members(const JsonValue& body, std::size_t kind_index) {
  // The cases follow `kCloudFrameKinds`, and index 3, "revoked", takes the default. A new kind
  // needs its name there, its name in `kVariantNames` and a case here; without the case it would
  // be read as `Revoked`.
  switch (kind_index) {
    case 0:
      return read_kind<inbound::Welcome>(body, kind_index);
    case 1:
      return read_kind<inbound::Invoke>(body, kind_index);
    case 2:
      return read_kind<inbound::EventAck>(body, kind_index);
    default:
      return read_kind<inbound::Revoked>(body, kind_index);
  }
}

Result<std::size_t> read_kind_text(const JsonValue& value) {
  // A `type` that is a number, an object or null is refused as the wrong type before any name is
  // looked up.
  if (!value.is_string()) return json_invalid_type(value, "variant identifier");
  return read_json_variant(value, kCloudFrameKinds);
}

// Takes the tree by mutable reference because the array form moves the elements out of it; the
// tree is not fit for a second reading afterwards.
Result<CloudFrame> read_cloud_frame(JsonValue& frame) {
  if (frame.is_object()) {
    // The kind is settled first, wherever `type` stands; the other members wait for it.
    std::optional<std::size_t> kind;
    for (const JsonMember& member : frame.members) {
      if (member.name != "type") continue;
      // The loop goes on after the first `type` so that a second one is noticed:
      // {"type":"revoked","type":"welcome"} fails at the second name instead of letting either
      // win.
      if (kind) return json_error("duplicate field `type`", member.name_end);
      auto index = read_kind_text(member.value);
      if (!index) return index.error();
      kind = *index;
    }
    if (!kind) return json_error("missing field `type`", frame.end);
    return read_members(frame, *kind);
  }
  if (frame.is_array()) {
    if (frame.elements.empty()) return json_error("missing field `type`", frame.end);
    auto kind = read_kind_text(frame.elements.front());
    if (!kind) return kind.error();
    // The array form without its first element: ["event.ack","e7"] becomes ["e7"], read as the
    // members of kind 2. The copy keeps the frame's start and end, so an error about the array as
    // a whole still points into the original text.
    JsonValue rest;
    rest.kind = JsonKind::array;
    rest.elements.assign(std::make_move_iterator(frame.elements.begin() + 1),
                         std::make_move_iterator(frame.elements.end()));
    rest.start = frame.start;
    rest.end = frame.end;
    return read_members(rest, *kind);
  }
  return json_invalid_type(frame, kFrameExpected);
}

}  // namespace

std::string_view device_platform_text(DevicePlatform platform) {
  switch (platform) {
    case DevicePlatform::macos:
      return "macos";
    case DevicePlatform::windows:
      return "windows";
    case DevicePlatform::linux:
      return "linux";
  }
  // Only for a value outside the enumerators, as each of those has returned above.
  return "linux";
}

std::string_view app_line_text(AppLine line) {
  return line == AppLine::beta ? "beta" : "stable";
}

// On failure the writer's text may already hold the member's name and part of its object, so the
// caller must discard that text rather than close it and send it.
Result<void> write_device_capabilities(JsonObjectWriter& writer, const DeviceCapabilities& capabilities) {
  try {
    write_capabilities(writer, capabilities);
  } catch (const Unencodable& e) {
    return fail(serializer_error_text(e.text));
  }
  return {};
}

Result<std::string> encode_device_frame(const DeviceFrame& frame) {
  std::string out;
  try {
    JsonObjectWriter object(out);
    // Only `Unencodable` is caught around this; other exceptions, such as a failed allocation,
    // pass on to the caller. A partly written `out` never leaves the function, since the error is
    // returned in its place.
    std::visit([&](const auto& kind) { write_members(object, kind); }, frame);
    object.close();
  } catch (const Unencodable& e) {
    return fail("could not encode a Device Link frame: " + serializer_error_text(e.text));
  }
  return out;
}

Result<CloudFrame> decode_cloud_frame(std::string_view text) {
  auto parsed = parse_json(text);
  // Broken JSON ends here; well-formed JSON that is not a known frame ends at the next check. Both
  // carry the same prefix, so callers see one kind of failure.
  if (!parsed) return fail("unrecognised Device Link frame: " + parsed.error().text);
  auto frame = read_cloud_frame(*parsed);
  if (!frame) return fail("unrecognised Device Link frame: " + frame.error().text);
  return frame;
}

// Storing a text in a JSON value does not check its bytes. One that is not UTF-8 passes here and
// fails only when the frame that embeds the value is encoded.
Result<nlohmann::json> descriptor_to_value(const DeviceDescriptor& d) {
  auto optional_text = [](const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
  };
  nlohmann::json value = nlohmann::json::object();
  value["name"] = d.name;
  value["platform"] = std::string(device_platform_text(d.platform));
  value["arch"] = optional_text(d.arch);
  value["appLine"] = std::string(app_line_text(d.app_line));
  value["appVersion"] = d.app_version;
  value["channel"] = optional_text(d.channel);
  return value;
}

Result<nlohmann::json> capabilities_to_value(const DeviceCapabilities& c) {
  nlohmann::json providers = nlohmann::json::array();
  for (const ProviderCapability& p : c.providers) {
    // nlohmann::json makes an object of a braced list whose items are all pairs starting with a
    // string, so this adds one object per provider and not an array of arrays.
    providers.push_back({{"provider", p.provider},
                         {"installed", p.installed},
                         {"eventBridgeReady", p.event_bridge_ready},
                         {"transcriptSupported", p.transcript_supported}});
  }
  nlohmann::json value = nlohmann::json::object();
  value["terminals"] = c.terminals;
  value["remoteControl"] = c.remote_control;
  value["providers"] = std::move(providers);
  value["grants"] = c.grants ? *c.grants : nlohmann::json(nullptr);
  return value;
}

}  // namespace zentravo::device_link
