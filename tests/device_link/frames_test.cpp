/*
 * Pins the exact JSON text that Device Link frames are written as, and what is accepted or refused
 * when frames from the cloud are read. The encoding tests build outbound frames and compare whole
 * strings, so member order, nulls and omitted members all count. The decoding tests go through
 * decoded_as for valid input and read the error text directly for refused input. Shared sample
 * values feed both the encoder tests and the generic JSON forms, which hold the same data with
 * sorted keys.
 */
#include "device_link/frames.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zentravo::device_link::frames_test {
namespace {

using nlohmann::json;

// The two nullopt members are arch and channel; the tests expect both as explicit nulls, not as
// missing members.
DeviceDescriptor sample_descriptor() {
  return {"Box", DevicePlatform::windows, std::nullopt, AppLine::beta, "1.2.3", std::nullopt};
}

// The provider flags are positional: installed, eventBridgeReady, transcriptSupported. The first
// provider has a false between two trues, so swapping the middle flag with a neighbour would
// change the text.
DeviceCapabilities sample_capabilities() {
  return {true, false, {{"claude-code", true, false, true}, {"codex", false, false, false}}, std::nullopt};
}

// Must match sample_capabilities() member for member, in the order the frame encoder writes. The
// generic form of the same value sorts its keys, so this text cannot be reused for it.
const char* const kSampleCapabilitiesText =
    R"({"terminals":true,"remoteControl":false,"providers":[)"
    R"({"provider":"claude-code","installed":true,"eventBridgeReady":false,"transcriptSupported":true},)"
    R"({"provider":"codex","installed":false,"eventBridgeReady":false,"transcriptSupported":false}],)"
    R"("grants":null})";

// Uses EXPECT because GoogleTest's ASSERT macros need a function returning void. On failure it
// reports the error and returns an empty string, so the caller's comparison fails too and the
// expected has no value read from it.
std::string encoded(const DeviceFrame& frame) {
  auto text = encode_device_frame(frame);
  EXPECT_TRUE(text) << (text ? "" : text.error().text);
  return text ? *text : std::string();
}

// --- encoding ------------------------------------------------------------------------------------

TEST(EncodeDeviceFrame, HelloWritesEveryMemberInOrderWithNullsForNone) {
  outbound::Hello hello;
  hello.installation_id = "inst-1";
  hello.device = sample_descriptor();
  hello.capabilities = sample_capabilities();
  EXPECT_EQ(
      encoded(hello),
      std::string(R"({"type":"hello","protocol":1,"installationId":"inst-1","device":{"name":"Box",)"
                  R"("platform":"windows","arch":null,"appLine":"beta","appVersion":"1.2.3","channel":null},)"
                  R"("capabilities":)") +
          kSampleCapabilitiesText + R"(,"publicKey":null})");

  // The second round fills the members that were null and empties the provider list, which must
  // come out as [] and not as null. The grants are given as z then a but expected as a then z,
  // because nlohmann::json keeps object keys sorted. Fixed members keep the encoder's own order.
  hello.device = {"Mac", DevicePlatform::macos, "aarch64", AppLine::stable, "2.0.0", "chan-1"};
  hello.capabilities = {false, true, {}, json{{"z", 1}, {"a", 2}}};
  hello.public_key = "pk";
  EXPECT_EQ(
      encoded(hello),
      R"({"type":"hello","protocol":1,"installationId":"inst-1","device":{"name":"Mac",)"
      R"("platform":"macos","arch":"aarch64","appLine":"stable","appVersion":"2.0.0","channel":"chan-1"},)"
      R"("capabilities":{"terminals":false,"remoteControl":true,"providers":[],"grants":{"a":2,"z":1}},)"
      R"("publicKey":"pk"})");
}

TEST(EncodeDeviceFrame, EachOtherKindIsExact) {
  struct Case {
    const char* name;
    DeviceFrame frame;
    std::string text;
  };
  // An optional result separates two outcomes: json(nullptr) is a present value and writes
  // "result":null, while nullopt leaves the member out, as in the bare result. The largest
  // heartbeat time, 18446744073709551615, would lose digits if it passed through a double and
  // would not fit a signed 64-bit integer. The payload keys are given out of order to show that
  // they are sorted at each level of a generic value.
  const Case cases[] = {
      {"heartbeat", outbound::Heartbeat{1'700'000'000'123}, R"({"type":"heartbeat","at":1700000000123})"},
      {"heartbeat at the largest time", outbound::Heartbeat{std::numeric_limits<std::uint64_t>::max()},
       R"({"type":"heartbeat","at":18446744073709551615})"},
      {"capabilities", outbound::Capabilities{sample_capabilities()},
       std::string(R"({"type":"capabilities","capabilities":)") + kSampleCapabilitiesText + "}"},
      {"success result",
       outbound::Result{"inv-1", true, json{{"b", {true, nullptr}}, {"a", 1.5}}, std::nullopt},
       R"({"type":"result","id":"inv-1","ok":true,"result":{"a":1.5,"b":[true,null]}})"},
      {"null result", outbound::Result{"inv-1", true, json(nullptr), std::nullopt},
       R"({"type":"result","id":"inv-1","ok":true,"result":null})"},
      {"failure result",
       outbound::Result{"inv-2", false, std::nullopt, InvokeError{"not_found", "no such", true}},
       R"({"type":"result","id":"inv-2","ok":false,"error":{"code":"not_found","message":"no such","retryable":true}})"},
      {"bare result", outbound::Result{"inv-3", false, std::nullopt, std::nullopt},
       R"({"type":"result","id":"inv-3","ok":false})"},
      {"event",
       outbound::Event{"ev-1", "jam-1", "t-1", "turn.completed", json{{"z", json::object()}, {"a", -3}}, 42},
       R"({"type":"event","id":"ev-1","jamId":"jam-1","terminalId":"t-1","kind":"turn.completed",)"
       R"("payload":{"a":-3,"z":{}},"at":42})"},
      {"confirm.pending", outbound::ConfirmPending{"c-1", "r-1"},
       R"({"type":"confirm.pending","id":"c-1","requestId":"r-1"})"},
      {"approved", outbound::ConfirmResolved{"c-1", "r-1", outbound::ConfirmDecision::approved},
       R"({"type":"confirm.resolved","id":"c-1","requestId":"r-1","decision":"approved"})"},
      {"declined", outbound::ConfirmResolved{"c-1", "r-1", outbound::ConfirmDecision::declined},
       R"({"type":"confirm.resolved","id":"c-1","requestId":"r-1","decision":"declined"})"},
      {"timeout", outbound::ConfirmResolved{"c-1", "r-1", outbound::ConfirmDecision::timeout},
       R"({"type":"confirm.resolved","id":"c-1","requestId":"r-1","decision":"timeout"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(encoded(c.frame), c.text) << c.name;
}

TEST(EncodeDeviceFrame, TextsAndGenericValuesShareOneEscaping) {
  // Quote, backslash, the short escapes, other control characters in lower-case hex; DEL, slash and
  // non-ASCII as they are.
  const std::string raw = "\"\\\b\f\n\r\t\x01\x1f\x7f/é→";
  // The first part is a raw literal, so its backslashes are the ones expected in the output. The
  // second is an ordinary literal, because \x7f has to become the real DEL byte, which a raw
  // literal would leave as four characters.
  const std::string escaped = R"("\"\\\b\f\n\r\t\u0001\u001f)"
                              "\x7f/é→\"";
  // The same text is used as the id, as a payload key and as a payload value. That covers both the
  // frame's own text members and the generic JSON inside it, and the two must escape alike.
  const std::string text = encoded(outbound::Event{raw, "j", "t", "k", json{{raw, raw}}, 1});
  EXPECT_EQ(text, R"({"type":"event","id":)" + escaped +
                      R"(,"jamId":"j","terminalId":"t","kind":"k","payload":{)" + escaped + ":" + escaped +
                      R"(},"at":1})");
  // What goes out reads back to the same texts.
  EXPECT_EQ(json::parse(text)["payload"][raw], raw);
}

TEST(EncodeDeviceFrame, RefusesBytesThatAreNotUtf8) {
  // The 0xFF byte comes second, hence "index 1" in the expected message. The index counts within
  // the offending string and not within the frame, so all the frames below give the same error.
  const std::string bad = "a\xff";
  // The bad text sits in a different place in each frame: a plain member, a payload value, an
  // error message and a provider name. A check on just one of these paths would let another
  // through.
  const DeviceFrame frames[] = {
      outbound::Event{"ev-1", "j", "t", bad, json::object(), 1},
      outbound::Event{"ev-1", "j", "t", "k", json{{"k", bad}}, 1},
      outbound::Result{"inv-1", false, std::nullopt, InvokeError{"c", bad, false}},
      outbound::Capabilities{{true, true, {{bad, true, true, true}}, std::nullopt}},
  };
  for (const DeviceFrame& frame : frames) {
    auto text = encode_device_frame(frame);
    // ASSERT stops the test here if a frame was encoded, since there would then be no error to
    // read on the next line.
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().text, "could not encode a Device Link frame: invalid UTF-8 byte at index 1: 0xFF");
  }
}

TEST(WriteDeviceCapabilities, WritesTheMemberIntoAnOpenObject) {
  std::string out;
  JsonObjectWriter object(out);
  // Writing a member first shows that the capabilities are appended to an object already in
  // progress, with the separating comma and their own key.
  object.u64("n", 1);
  ASSERT_TRUE(write_device_capabilities(object, sample_capabilities()));
  // The closing brace is written by this call, so the text is complete only after it.
  object.close();
  EXPECT_EQ(out, std::string(R"({"n":1,"capabilities":)") + kSampleCapabilitiesText + "}");

  std::string refused;
  JsonObjectWriter other(refused);
  // 0xC3 starts a two-byte UTF-8 sequence and nothing follows it, so the message speaks of an
  // incomplete string and not of an invalid byte. The text also lacks the "could not encode a
  // Device Link frame" prefix that encode_device_frame's errors carry.
  auto written = write_device_capabilities(other, {true, true, {{"\xc3", true, true, true}}, std::nullopt});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text, "incomplete UTF-8 string; last byte: 0xC3");
}

// These functions return JSON values instead of writing text, so dump() lists the keys
// alphabetically: appLine comes first here, while the hello frame starts its device with name.
// Absent optionals are still present as null.
TEST(GenericForms, DescriptorAndCapabilitiesAsSortedValues) {
  auto descriptor = descriptor_to_value(sample_descriptor());
  ASSERT_TRUE(descriptor);
  EXPECT_EQ(
      descriptor->dump(),
      R"({"appLine":"beta","appVersion":"1.2.3","arch":null,"channel":null,"name":"Box","platform":"windows"})");
  auto full = descriptor_to_value({"L", DevicePlatform::linux, "x86_64", AppLine::stable, "3", "ch"});
  ASSERT_TRUE(full);
  EXPECT_EQ(
      full->dump(),
      R"({"appLine":"stable","appVersion":"3","arch":"x86_64","channel":"ch","name":"L","platform":"linux"})");

  auto capabilities = capabilities_to_value(sample_capabilities());
  ASSERT_TRUE(capabilities);
  EXPECT_EQ(
      capabilities->dump(),
      R"({"grants":null,"providers":[)"
      R"({"eventBridgeReady":false,"installed":true,"provider":"claude-code","transcriptSupported":true},)"
      R"({"eventBridgeReady":false,"installed":false,"provider":"codex","transcriptSupported":false}],)"
      R"("remoteControl":false,"terminals":true})");
  // An empty provider list stays an array, so a reader can tell it from the null used for absent
  // grants.
  auto empty = capabilities_to_value({false, true, {}, std::nullopt});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->dump(), R"({"grants":null,"providers":[],"remoteControl":true,"terminals":false})");
}

// --- decoding ------------------------------------------------------------------------------------

template <class Kind>
Kind decoded_as(std::string_view text) {
  // Decodes a text and returns it as the requested frame type. A refusal or a different frame type
  // is recorded as a failure and yields a default-constructed Kind, so the caller's later checks
  // can run without touching a missing value.
  auto frame = decode_cloud_frame(text);
  EXPECT_TRUE(frame) << text << ": " << (frame ? "" : frame.error().text);
  if (!frame) return Kind{};
  EXPECT_TRUE(std::holds_alternative<Kind>(*frame)) << text;
  const Kind* kind = std::get_if<Kind>(&*frame);
  return kind ? *kind : Kind{};
}

// Leaves out roomId, turnId and grantId, which are optional. The refusal cases embed this text and
// expect exact columns, so changing its length shifts the columns of the errors that come after
// the actor.
constexpr std::string_view kActor =
    R"({"userId":"u-1","origin":"mcp","jamId":"jam-1","surfaceLabel":"Claude"})";

TEST(DecodeCloudFrame, WelcomeWithTypeAnywhereAndZeroPeriods) {
  // The type may be the first member, the last, or in the middle after an unknown member whose own
  // nested "type" must not be picked up. The last text is the positional form: the type comes
  // first, then the members in declared order without names. Zero periods must be decoded as zero,
  // not refused or replaced.
  for (
      std::string_view text : {
          R"({"type":"welcome","deviceId":"d-1","userId":"u-1","serverTime":7,"heartbeatSeconds":0,"staleAfterSeconds":0})",
          R"( {"deviceId":"d-1","userId":"u-1","serverTime":7,"heartbeatSeconds":0,"staleAfterSeconds":0,"type":"welcome"} )",
          R"({"deviceId":"d-1","extra":{"type":"revoked"},"userId":"u-1","type":"welcome","serverTime":7,)"
          R"("heartbeatSeconds":0,"staleAfterSeconds":0})",
          "[\"welcome\",\"d-1\",\"u-1\",7,0,0]",
      }) {
    const auto w = decoded_as<inbound::Welcome>(text);
    EXPECT_EQ(w.device_id, "d-1") << text;
    EXPECT_EQ(w.user_id, "u-1") << text;
    EXPECT_EQ(w.server_time, 7u) << text;
    EXPECT_EQ(w.heartbeat_seconds, 0u) << text;
    EXPECT_EQ(w.stale_after_seconds, 0u) << text;
  }
  // The largest unsigned 64-bit time must arrive without rounding, and empty ids are accepted at
  // this level.
  const auto big = decoded_as<inbound::Welcome>(
      R"({"type":"welcome","deviceId":"","userId":"","serverTime":18446744073709551615,"heartbeatSeconds":10,)"
      R"("staleAfterSeconds":60})");
  EXPECT_EQ(big.server_time, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(big.heartbeat_seconds, 10u);
  EXPECT_EQ(big.stale_after_seconds, 60u);
}

TEST(DecodeCloudFrame, InvokeWithAndWithoutOptionalMembers) {
  // The actor has every optional member plus an unknown one, "more", which is ignored. The auth
  // version 4294967295 is the largest 32-bit unsigned value; one more is refused in the error
  // cases below.
  const auto full = decoded_as<inbound::Invoke>(
      R"({"type":"invoke","id":"inv-1","method":"terminal.list","params":{"z":[1,{"y":null}],"a":"b"},)"
      R"("actor":{"userId":"u-1","origin":"agent","jamId":"jam-1","roomId":"r","turnId":"t","grantId":"g",)"
      R"("surfaceLabel":"Claude","more":1},"auth":{"v":4294967295,"kind":"grant"},"deadlineAt":1700000000000})");
  EXPECT_EQ(full.id, "inv-1");
  EXPECT_EQ(full.method, "terminal.list");
  EXPECT_EQ(full.params.dump(), R"({"a":"b","z":[1,{"y":null}]})");
  EXPECT_EQ(full.actor.user_id, "u-1");
  EXPECT_EQ(full.actor.origin, inbound::InvokeOrigin::agent);
  EXPECT_EQ(full.actor.jam_id, "jam-1");
  EXPECT_EQ(full.actor.room_id, "r");
  EXPECT_EQ(full.actor.turn_id, "t");
  EXPECT_EQ(full.actor.grant_id, "g");
  EXPECT_EQ(full.actor.surface_label, "Claude");
  EXPECT_EQ(full.auth.v, 4294967295u);
  EXPECT_EQ(full.auth.kind, "grant");
  EXPECT_EQ(full.deadline_at, 1700000000000u);

  const std::string bare_actor = std::string(kActor);
  const std::string null_room =
      R"({"userId":"u-1","origin":"web","jamId":"jam-1","roomId":null,"turnId":null,"surfaceLabel":"Claude"})";
  // Three ways to leave optional members out must decode alike: params missing, params null, and
  // the positional form with nulls in place. In the array the actor and auth are arrays too, so
  // the actor's three nulls stand for roomId, turnId and grantId. The last text is wrapped in
  // std::string because the elements of a braced list in a range-for must share one type.
  for (const std::string& text : {
           R"({"type":"invoke","id":"i","method":"m","actor":)" + bare_actor +
               R"(,"auth":{"v":1,"kind":"k"},"deadlineAt":5})",
           R"({"type":"invoke","id":"i","method":"m","params":null,"actor":)" + null_room +
               R"(,"auth":{"v":1,"kind":"k"},"deadlineAt":5})",
           std::string(
               R"(["invoke","i","m",null,["u-1","desktop","jam-1",null,null,null,"Claude"],[1,"k"],5])"),
       }) {
    const auto invoke = decoded_as<inbound::Invoke>(text);
    // Missing params become a JSON null, so code that reads an invoke sees the same value whether
    // the sender omitted them or sent null.
    EXPECT_TRUE(invoke.params.is_null()) << text;
    EXPECT_EQ(invoke.actor.room_id, std::nullopt) << text;
    EXPECT_EQ(invoke.actor.turn_id, std::nullopt) << text;
    EXPECT_EQ(invoke.actor.grant_id, std::nullopt) << text;
    EXPECT_EQ(invoke.actor.surface_label, "Claude") << text;
    EXPECT_EQ(invoke.auth.v, 1u) << text;
    EXPECT_EQ(invoke.deadline_at, 5u) << text;
  }

  struct OriginCase {
    const char* text;
    inbound::InvokeOrigin origin;
  };
  // Checks each origin name against its own enumerator; a name outside this set is refused, as the
  // "robot" case below shows.
  for (const OriginCase& c :
       {OriginCase{"web", inbound::InvokeOrigin::web}, OriginCase{"mobile", inbound::InvokeOrigin::mobile},
        OriginCase{"desktop", inbound::InvokeOrigin::desktop}, OriginCase{"mcp", inbound::InvokeOrigin::mcp},
        OriginCase{"agent", inbound::InvokeOrigin::agent}}) {
    const auto invoke = decoded_as<inbound::Invoke>(
        std::string(R"({"type":"invoke","id":"i","method":"m","actor":{"userId":"u","origin":")") + c.text +
        R"(","jamId":"j","surfaceLabel":"s"},"auth":{"v":1,"kind":"k"},"deadlineAt":5})");
    EXPECT_EQ(invoke.actor.origin, c.origin) << c.text;
  }
}

TEST(DecodeCloudFrame, EventAckAndRevokedIgnoreUnknownMembers) {
  // The "id" nested inside the unknown member must not replace the outer one.
  EXPECT_EQ(decoded_as<inbound::EventAck>(R"({"type":"event.ack","id":"ev-1","whatever":[{"id":1}]})").id,
            "ev-1");
  // An unknown member may even be repeated. Repeating a known one is an error, which the refusal
  // cases check with "id" and "type".
  EXPECT_EQ(decoded_as<inbound::EventAck>(R"({"x":1,"x":2,"id":"ev-2","type":"event.ack"})").id, "ev-2");
  EXPECT_EQ(decoded_as<inbound::EventAck>(R"(["event.ack","ev-3"])").id, "ev-3");
  EXPECT_EQ(decoded_as<inbound::Revoked>("{\n\"type\": \"revoked\",\n\"reason\": \"signed out\"\n}\n").reason,
            "signed out");
}

TEST(DecodeCloudFrame, RefusalsSayWhatWasWrongAndWhere) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // after "unrecognised Device Link frame: "
  };
  // This head is 61 characters long, which fixes the columns below. The key "heartbeatSeconds" and
  // its colon end at column 80, so the value -1 ends at column 82, where its error is reported.
  // Editing either head means recounting.
  const std::string welcome_head = R"({"type":"welcome","deviceId":"d","userId":"u","serverTime":1,)";
  const std::string invoke_head = R"({"type":"invoke","id":"i","method":"m",)";
  // Columns count from 1, and most point at the last character read: {"reason":"r"} lacks its type
  // at column 14, the closing brace. The type is judged before other members, so a bad reason
  // beside the type ping is reported as an unknown variant. An integer past 64 bits is read as
  // floating point and fails as a wrong type, while 4294967296 is still an integer and fails u32
  // as a wrong value. Array lengths leave out the type: ["welcome","d","u",1] has length 3.
  const Case cases[] = {
      {"missing type", R"({"reason":"r"})", "missing field `type` at line 1 column 14"},
      {"unknown type", R"({"type":"ping"})",
       "unknown variant `ping`, expected one of `welcome`, `invoke`, `event.ack`, `revoked` at line 1 column "
       "14"},
      {"type not a text", R"({"reason":"r","type":3})",
       "invalid type: integer `3`, expected variant identifier at line 1 column 22"},
      {"type settled before the other members", R"({"reason":5,"type":"ping"})",
       "unknown variant `ping`, expected one of `welcome`, `invoke`, `event.ack`, `revoked` at line 1 column "
       "25"},
      {"type given twice", R"({"type":"revoked","reason":"r","type":"revoked"})",
       "duplicate field `type` at line 1 column 37"},
      {"not an object", R"("welcome")",
       "invalid type: string \"welcome\", expected internally tagged enum CloudFrame at line 1 column 9"},
      {"welcome missing staleAfterSeconds", welcome_head + R"("heartbeatSeconds":0})",
       "missing field `staleAfterSeconds` at line 1 column 82"},
      {"member given twice", R"({"type":"event.ack","id":"a","id":"b"})",
       "duplicate field `id` at line 1 column 33"},
      {"text where a number belongs", welcome_head + R"("heartbeatSeconds":"10","staleAfterSeconds":0})",
       "invalid type: string \"10\", expected u64 at line 1 column 84"},
      {"number where a text belongs", R"({"type":"revoked","reason":5})",
       "invalid type: integer `5`, expected a string at line 1 column 28"},
      {"u64 negative", welcome_head + R"("heartbeatSeconds":-1,"staleAfterSeconds":0})",
       "invalid value: integer `-1`, expected u64 at line 1 column 82"},
      {"u64 fraction", welcome_head + R"("heartbeatSeconds":1.0,"staleAfterSeconds":0})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 83"},
      {"u64 exponent", welcome_head + R"("heartbeatSeconds":1e3,"staleAfterSeconds":0})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 83"},
      {"u64 past its range",
       welcome_head + R"("heartbeatSeconds":18446744073709551616,"staleAfterSeconds":0})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 100"},
      {"deadlineAt negative",
       invoke_head + R"("actor":)" + std::string(kActor) + R"(,"auth":{"v":1,"kind":"k"},"deadlineAt":-5})",
       "invalid value: integer `-5`, expected u64 at line 1 column 160"},
      {"deadlineAt fraction",
       invoke_head + R"("actor":)" + std::string(kActor) + R"(,"auth":{"v":1,"kind":"k"},"deadlineAt":5.5})",
       "invalid type: floating point `5.5`, expected u64 at line 1 column 161"},
      {"deadlineAt exponent",
       invoke_head + R"("actor":)" + std::string(kActor) + R"(,"auth":{"v":1,"kind":"k"},"deadlineAt":5e3})",
       "invalid type: floating point `5000.0`, expected u64 at line 1 column 161"},
      {"u32 past its range",
       invoke_head + R"("actor":)" + std::string(kActor) +
           R"(,"auth":{"v":4294967296,"kind":"k"},"deadlineAt":5})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 141"},
      {"u32 negative",
       invoke_head + R"("actor":)" + std::string(kActor) + R"(,"auth":{"v":-1,"kind":"k"},"deadlineAt":5})",
       "invalid value: integer `-1`, expected u32 at line 1 column 133"},
      {"actor without jamId",
       invoke_head +
           R"("actor":{"userId":"u","origin":"web","surfaceLabel":"s"},"auth":{"v":1,"kind":"k"},"deadlineAt":5})",
       "missing field `jamId` at line 1 column 95"},
      {"actor without surfaceLabel",
       invoke_head +
           R"("actor":{"userId":"u","origin":"web","jamId":"j"},"auth":{"v":1,"kind":"k"},"deadlineAt":5})",
       "missing field `surfaceLabel` at line 1 column 88"},
      {"origin outside its set",
       invoke_head +
           R"("actor":{"userId":"u","origin":"robot","jamId":"j","surfaceLabel":"s"},"auth":{"v":1,"kind":"k"},"deadlineAt":5})",
       "unknown variant `robot`, expected one of `web`, `mobile`, `desktop`, `mcp`, `agent` at line 1 column "
       "77"},
      {"actor not a struct", invoke_head + R"("actor":"u","auth":{"v":1,"kind":"k"},"deadlineAt":5})",
       "invalid type: string \"u\", expected struct InvokeActor at line 1 column 50"},
      {"auth not a struct",
       invoke_head + R"("actor":)" + std::string(kActor) + R"(,"auth":7,"deadlineAt":5})",
       "invalid type: integer `7`, expected struct InvokeAuth at line 1 column 127"},
      {"invoke without auth", invoke_head + R"("actor":)" + std::string(kActor) + R"(,"deadlineAt":5})",
       "missing field `auth` at line 1 column 134"},
      {"array too short", R"(["welcome","d","u",1])",
       "invalid length 3, expected struct variant CloudFrame::Welcome with 5 elements at line 1 column 21"},
      {"invoke array too short", R"(["invoke","i","m"])",
       "invalid length 3, expected struct variant CloudFrame::Invoke with 6 elements at line 1 column 18"},
      {"event.ack array too short", R"(["event.ack"])",
       "invalid length 0, expected struct variant CloudFrame::EventAck with 1 elements at line 1 column 13"},
      {"revoked array too short", R"(["revoked"])",
       "invalid length 0, expected struct variant CloudFrame::Revoked with 1 elements at line 1 column 11"},
      {"array with nothing", "[]", "missing field `type` at line 1 column 2"},
      {"array too long", R"(["revoked","r","x"])", "trailing characters at line 1 column 16"},
      {"array with an unknown type", R"(["ping"])",
       "unknown variant `ping`, expected one of `welcome`, `invoke`, `event.ack`, `revoked` at line 1 column "
       "7"},
      {"trailing characters", R"({"type":"revoked","reason":"r"} x)",
       "trailing characters at line 1 column 33"},
      {"two documents", R"({"type":"revoked","reason":"r"}{})", "trailing characters at line 1 column 32"},
      {"malformed", R"({"type":"revoked","reason":"r")", "EOF while parsing an object at line 1 column 30"},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    auto frame = decode_cloud_frame(c.text);
    // An accepted text ends the test here, because there is no error to compare. A wrong message
    // on the next line is recorded and the remaining cases still run.
    ASSERT_FALSE(frame) << c.name;
    EXPECT_EQ(frame.error().text, "unrecognised Device Link frame: " + c.error) << c.name << ": " << c.text;
  }
}

}  // namespace
}  // namespace zentravo::device_link::frames_test
