/*
 * Drives answer_invocation from a request struct to its encoded JSON reply, checking which
 * requests are refused, what accepted ones change and how replies are replayed by id. build()
 * seeds a terminal runtime, hands it to a link and by default signs that link in; answer() then
 * runs one invocation at a clock value the test picks. Replies are remembered per link, so a
 * second call in a test needs a new id unless the replay itself is being tested. The last test
 * prunes a cache directly, without a link.
 */
#include "device_link/invocations.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "device_link/link_fixture.hpp"
#include "support/case_name.hpp"
#include "support/subprocess.hpp"
#include "terminals/runtime/records/terminal_history.hpp"

namespace zentravo::device_link::invocations_test {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

// Handed to answer_invocation as its clock, so the edges of the deadline window and of the reply
// retention can be hit to the exact unit.
constexpr std::uint64_t kNow = 1'700'000'000'000;
// Serves as the terminal's scope_id, the terminal runtime's principal and the link's
// principal_key. The terminal's scope has to match the runtime's principal, or set_channel answers
// "terminal not found".
constexpr std::string_view kOwner = "key-1";
constexpr std::string_view kTerminalDevice = "terminal-device";

// The defaults describe a ping that is accepted, so a case names just the fields it bends.
// Designated initializers must follow declaration order, so reordering these fields breaks the
// callers.
struct InvokeInput {
  std::string id = "inv-1";
  std::string method = "ping";
  nlohmann::json params = nullptr;
  std::string user = "user-1";
  std::string kind = "session";
  // Equal to the default clock, hence inside the window. A test that moves the clock more than
  // 60000 past it without moving the deadline has left the window.
  std::uint64_t deadline = kNow;
};

inbound::Invoke make_invoke(const InvokeInput& in) {
  inbound::Invoke invoke;
  invoke.id = in.id;
  invoke.method = in.method;
  invoke.params = in.params;
  invoke.actor.user_id = in.user;
  invoke.auth.v = 1;
  invoke.auth.kind = in.kind;
  invoke.deadline_at = in.deadline;
  return invoke;
}

terminals::TerminalRecord owned_record(std::string id, std::string channel) {
  terminals::TerminalRecord record;
  record.id = std::move(id);
  record.scope_id = std::string(kOwner);
  record.device_id = std::string(kTerminalDevice);
  record.channel_id = std::move(channel);
  record.title = "shell";
  record.cwd = "/tmp";
  record.status = terminals::TerminalStatus::stopped;
  // Both stamps start at 1, so a later change is visible as any greater updated_at.
  record.created_at = 1;
  record.updated_at = 1;
  return record;
}

class InvocationTest : public ::testing::Test {
 protected:
  // The terminal runtime comes first because the link's config takes a pointer to it. With
  // signed_in false the link has no principal, while the terminal runtime is still bound to its
  // owner.
  void build(bool remote_control = true, bool signed_in = true) {
    terminals::TerminalRuntimeConfig terminal_config;
    terminal_config.app = runtime_.app;
    terminal_config.enabled = true;
    terminal_config.terminal_device_id = std::string(kTerminalDevice);
    terminal_config.history_path = history_path();
    terminal_config.journal_folder = dir_.path() + "/journals";
    // Seeded through the config, which leaves no history file on disk; tests read the file's
    // appearance as proof of a save.
    terminal_config.records.emplace("t-1", owned_record("t-1", "chan-a"));
    terminals_ = std::make_shared<terminals::TerminalRuntime>(std::move(terminal_config));
    // The terminal runtime keeps a principal of its own, apart from the link's, and
    // terminal.set_channel is paused while it is unbound.
    terminals_->principal().bind(std::string(kOwner));

    DeviceLinkConfig config = runtime_.config();
    config.settings_path = dir_.path() + "/device-link.json";
    config.settings.remote_control = remote_control;
    config.terminals = terminals_;
    // The link's own session stays out of the way: these tests answer invocations directly.
    config.session = [](std::shared_ptr<DeviceLinkShared> link, std::uint64_t generation) -> awaitable<void> {
      // Suspends until the generation moves on from the one this session was started with. Until
      // then the coroutine keeps the link alive through its parameter.
      co_await link->generation_counter().wait_change(generation);
    };
    link_ = runtime_.make(std::move(config));
    if (signed_in) bind();
  }
  // user_id equals the default actor in InvokeInput, so "user-2" is what trips the account check.
  void bind() {
    restart_device_link(*link_, LinkPrincipal{.backend_url = "http://127.0.0.1:9/",
                                              .origin = "http://127.0.0.1:9",
                                              .access_token = "tok",
                                              .user_id = "user-1",
                                              .principal_key = std::string(kOwner)});
  }
  // Restarting without a principal ends the waiting session, which would otherwise go on holding
  // the link. link_ is null if a test stopped before build() made it.
  void TearDown() override {
    if (link_) restart_device_link(*link_, std::nullopt);
  }

  // The encoded reply, read back.
  nlohmann::json answer(const InvokeInput& in, std::uint64_t now = kNow) {
    return nlohmann::json::parse(answer_text(in, now));
  }
  // Blocks the test thread for up to 10 seconds while the runtime's threads run the coroutine. A
  // denial is an ordinary reply with ok false and is returned; only a failure to produce a reply
  // throws.
  std::string answer_text(const InvokeInput& in, std::uint64_t now = kNow) {
    auto reply = runtime_.run(answer_invocation(link_, make_invoke(in), now), 10s);
    if (!reply) throw std::runtime_error(reply.error().text);
    return *reply;
  }
  // Checks the parts that denials share and returns the message for the caller to compare. For a
  // reply that is no denial it returns the whole reply inside a marker, so the failed comparison
  // shows what came back. A reply without "ok" counts as not denied.
  static std::string denial(const nlohmann::json& reply) {
    if (reply.value("ok", true) || !reply.contains("error")) return "<not denied: " + reply.dump() + ">";
    EXPECT_EQ(reply["error"]["code"], "denied");
    EXPECT_EQ(reply["error"]["retryable"], false);
    EXPECT_FALSE(reply.contains("result"));
    return reply["error"]["message"];
  }

  std::string history_path() const { return dir_.path() + "/terminals.json"; }
  // Reads the file rather than the runtime's records, so it shows what was really saved. The
  // bracketed markers keep an unreadable file and an absent terminal apart in a failure.
  std::string stored_channel(const std::string& terminal_id) {
    auto history = terminals::load_terminal_history(history_path());
    if (!history) return "<unreadable>";
    auto found = history->records.find(terminal_id);
    if (found != history->records.end()) return found->second.channel_id;
    return "<missing>";
  }

  // Members are destroyed in reverse order: the link and the terminal runtime are released before
  // runtime_, whose app and executors they were given.
  testing::LinkRuntime runtime_;
  zentravo::testing::TempDir dir_;
  std::shared_ptr<terminals::TerminalRuntime> terminals_;
  std::shared_ptr<DeviceLinkShared> link_;
};

struct CheckCase {
  std::string name;
  bool remote_control;
  InvokeInput invoke;
  std::uint64_t now;
  std::string denied;  // empty: the ping succeeds
};

class InvocationChecks : public InvocationTest, public ::testing::WithParamInterface<CheckCase> {};

// A refused request still gets a reply of type "result" that echoes its id, so those two checks
// come before the split on the expected outcome.
TEST_P(InvocationChecks, ComeInTheirOrder) {
  const auto& c = GetParam();
  build(c.remote_control);
  auto reply = answer(c.invoke, c.now);
  EXPECT_EQ(reply["type"], "result");
  EXPECT_EQ(reply["id"], c.invoke.id);
  if (c.denied.empty()) {
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    // "at" is the clock value passed in, not the system time.
    EXPECT_EQ(reply["result"], (nlohmann::json{{"at", c.now}, {"pong", true}}));
    EXPECT_FALSE(reply.contains("error"));
  } else {
    EXPECT_EQ(denial(reply), c.denied);
  }
}

std::string kind_text(std::string_view kind) {
  return "this Zentravo Desktop only accepts session-authenticated requests; `" + std::string(kind) +
         "` needs a newer app";
}
constexpr std::string_view kOffText = "Remote control is turned off on this device.";
constexpr std::string_view kOtherUserText = "this device is signed in as a different Zentravo account";
constexpr std::string_view kDeadlineText = "the request deadline is outside the Device Link protocol range";

// Cases that break two rules at once pin the order of the checks: kind, remote control, account,
// deadline, method. The window includes both ends, from now - 60000 to now + 115000. With now at
// 1000 the lower end would be -59000, which an unsigned value can't hold; deadline 0 must still
// pass there, so the bound has to stop at zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, InvocationChecks,
    ::testing::Values(
        CheckCase{"plain ping", true, {}, kNow, ""},
        CheckCase{"token kind", true, {.kind = "token"}, kNow, kind_text("token")},
        CheckCase{"kind is compared exactly", true, {.kind = "Session"}, kNow, kind_text("Session")},
        CheckCase{"kind before remote control", false, {.kind = "token"}, kNow, kind_text("token")},
        CheckCase{"remote control off", false, {}, kNow, std::string(kOffText)},
        CheckCase{"remote control before account", false, {.user = "user-2"}, kNow, std::string(kOffText)},
        CheckCase{"other account", true, {.user = "user-2"}, kNow, std::string(kOtherUserText)},
        CheckCase{"account before deadline",
                  true,
                  {.user = "user-2", .deadline = 0},
                  kNow,
                  std::string(kOtherUserText)},
        CheckCase{"deadline at the earliest", true, {.deadline = kNow - 60000}, kNow, ""},
        CheckCase{
            "deadline just too early", true, {.deadline = kNow - 60001}, kNow, std::string(kDeadlineText)},
        CheckCase{"deadline at the latest", true, {.deadline = kNow + 115000}, kNow, ""},
        CheckCase{
            "deadline just too late", true, {.deadline = kNow + 115001}, kNow, std::string(kDeadlineText)},
        CheckCase{"clock near zero keeps zero", true, {.deadline = 0}, 1000, ""},
        CheckCase{"deadline before an unknown method",
                  true,
                  {.method = "nope", .deadline = 1},
                  kNow,
                  std::string(kDeadlineText)},
        CheckCase{
            "unknown method named as received",
            true,
            {.method = "Ping"},
            kNow,
            "`Ping` is not supported by this device (Zentravo Desktop 1.2.3); terminal control arrives in a "
            "later release"}),
    [](const auto& info) { return case_names::case_name(info.index, info.param.name); });

// Both calls use the id "inv-1". Had the first denial been stored, the second call would repeat it
// instead of succeeding after the sign-in.
TEST_F(InvocationTest, NotSignedInIsDeniedAndNeverRemembered) {
  build(true, false);
  EXPECT_EQ(denial(answer({})), "this device is not signed in to Zentravo");
  bind();
  EXPECT_EQ(answer({})["ok"], true);
}

TEST_F(InvocationTest, DescribeTellsWhatThisDeviceIs) {
  build();
  link_->status_board().update([](DeviceLinkStatus& s) { s.device_id = "dev-1"; });
  auto reply = answer({.method = "device.describe"});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  const auto& result = reply["result"];
  EXPECT_EQ(result["at"], kNow);
  EXPECT_EQ(result["installationId"], "install-1");
  EXPECT_EQ(result["deviceId"], "dev-1");
  EXPECT_EQ(result["protocol"], 1);
  EXPECT_EQ(result["device"], *descriptor_to_value(link_->descriptor()));
  EXPECT_EQ(result["capabilities"], *capabilities_to_value(build_capabilities(*link_)));
  EXPECT_EQ(result["capabilities"]["remoteControl"], true);
  EXPECT_EQ(result["capabilities"]["terminals"], true);
  // Three plain strings in braces make a JSON array, so the order of the methods is compared too.
  EXPECT_EQ(result["supportedMethods"], (nlohmann::json{"ping", "device.describe", "terminal.set_channel"}));
  // Members go out in ascending key order.
  const std::string text = answer_text({.id = "inv-2", .method = "device.describe"});
  // Looks at the raw text because nlohmann::json sorts keys when parsing, which would hide the
  // order sent. The quotes in the search keep "at" from matching inside a longer word.
  EXPECT_LT(text.find(R"("at")"), text.find(R"("capabilities")"));
  EXPECT_LT(text.find(R"("deviceId")"), text.find(R"("installationId")"));
  EXPECT_LT(text.find(R"("protocol")"), text.find(R"("supportedMethods")"));

  link_->status_board().update([](DeviceLinkStatus& s) { s.device_id.reset(); });
  // A new id is needed here, as "inv-1" or "inv-2" would return the stored reply with "dev-1".
  EXPECT_EQ(answer({.id = "inv-3", .method = "device.describe"})["result"]["deviceId"], "unregistered");
}

struct ChannelCase {
  std::string name;
  nlohmann::json params;
  std::string denied;
};

class SetChannelRefusals : public InvocationTest, public ::testing::WithParamInterface<ChannelCase> {};

// A refusal must touch neither the record in memory nor the disk. No history file exists after
// build(), so a save of any kind would show.
TEST_P(SetChannelRefusals, LeaveTheTerminalAsItWas) {
  build();
  const auto& c = GetParam();
  EXPECT_EQ(denial(answer({.method = "terminal.set_channel", .params = c.params})), c.denied);
  EXPECT_EQ(terminals_->records().at("t-1").channel_id, "chan-a");
  EXPECT_FALSE(std::filesystem::exists(history_path()));
}

constexpr std::string_view kNeedsTerminal = "terminal.set_channel requires a `terminalId`";
constexpr std::string_view kNeedsChannel = "terminal.set_channel requires a `channelId`";

// Blank means empty after trimming, and blank, absent and wrongly typed ids share one message. The
// terminal id is checked first: {"terminalId": ""} lacks both ids but is told about the terminal.
// A line break inside "a\nb" survives trimming and is refused as invalid rather than missing.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetChannelRefusals,
    ::testing::Values(
        ChannelCase{"no params", nullptr, std::string(kNeedsTerminal)},
        ChannelCase{"params not an object", nlohmann::json::array({"t-1", "c"}), std::string(kNeedsTerminal)},
        ChannelCase{
            "terminal id a number", {{"terminalId", 1}, {"channelId", "c"}}, std::string(kNeedsTerminal)},
        ChannelCase{
            "terminal id blank", {{"terminalId", " \t"}, {"channelId", "c"}}, std::string(kNeedsTerminal)},
        ChannelCase{"terminal id before channel id", {{"terminalId", ""}}, std::string(kNeedsTerminal)},
        ChannelCase{"channel id missing", {{"terminalId", "t-1"}}, std::string(kNeedsChannel)},
        ChannelCase{
            "channel id blank", {{"terminalId", "t-1"}, {"channelId", "   "}}, std::string(kNeedsChannel)},
        ChannelCase{"channel id with a line break",
                    {{"terminalId", "t-1"}, {"channelId", "a\nb"}},
                    "channel id is invalid"},
        ChannelCase{"unknown terminal", {{"terminalId", "t-9"}, {"channelId", "c"}}, "terminal not found"}),
    [](const auto& info) { return case_names::case_name(info.index, info.param.name); });

// The ids are sent with spaces and a tab around them; the reply, the record and the file must all
// hold the trimmed forms "t-1" and "chan-b".
TEST_F(InvocationTest, SetChannelMovesTheTerminalAndSavesIt) {
  build();
  auto reply = answer(
      {.method = "terminal.set_channel", .params = {{"terminalId", " t-1 "}, {"channelId", "  chan-b\t"}}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["result"], (nlohmann::json{{"at", kNow}, {"channelId", "chan-b"}, {"terminalId", "t-1"}}));
  // A copy, so its updated_at can be compared after the second call.
  const auto record = terminals_->records().at("t-1");
  EXPECT_EQ(record.channel_id, "chan-b");
  EXPECT_GT(record.updated_at, 1u);
  EXPECT_EQ(stored_channel("t-1"), "chan-b");
  bool announced = false;
  // take() also empties the recorder and may return unrelated events, so one match is enough.
  // value() throws on a payload that isn't an object, hence the check before it.
  for (const auto& [name, payload] : runtime_.events->take())
    if (payload.is_object() && payload.value("channelId", "") == "chan-b") announced = true;
  EXPECT_TRUE(announced);

  // The channel it already has: success, and nothing is written again.
  std::filesystem::remove(history_path());
  // The new id forces a real run; "inv-1" would be answered from the stored reply and prove
  // nothing about the unchanged channel.
  reply = answer({.id = "inv-2",
                  .method = "terminal.set_channel",
                  .params = {{"terminalId", "t-1"}, {"channelId", "chan-b"}}});
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_FALSE(std::filesystem::exists(history_path()));
  EXPECT_EQ(terminals_->records().at("t-1").updated_at, record.updated_at);
}

// A terminal of another scope gets the same answer as an unknown id, so the reply doesn't reveal
// that it exists.
TEST_F(InvocationTest, SetChannelNeedsTheTerminalsOwner) {
  build();
  terminals_->records().put([] {
    auto other = owned_record("t-2", "chan-a");
    other.scope_id = "key-2";
    return other;
  }());
  EXPECT_EQ(denial(answer({.method = "terminal.set_channel",
                           .params = {{"terminalId", "t-2"}, {"channelId", "chan-b"}}})),
            "terminal not found");
  // Unbinds the terminal runtime only. The link stays signed in, so the request passes the account
  // check and is refused by the terminal side.
  terminals_->principal().bind(std::nullopt);
  EXPECT_EQ(denial(answer({.id = "inv-2",
                           .method = "terminal.set_channel",
                           .params = {{"terminalId", "t-1"}, {"channelId", "chan-b"}}})),
            "terminal access is paused during the account transition");
  EXPECT_EQ(terminals_->records().at("t-2").channel_id, "chan-a");
}

// The retention is 300000: a reply aged 299999 is replayed, one aged 300000 is not. The rerun has
// an expired deadline as well, but remote control is checked earlier and gives the message.
TEST_F(InvocationTest, ARepeatedIdGetsTheSameBytes) {
  build();
  const std::string first = answer_text({.method = "device.describe"});
  // The state changed since, the clock moved and the question is another: the stored answer still stands.
  (void)link_->settings_store().change([](DeviceLinkSettings& s) { s.remote_control = false; });
  // The deadline is 299999 behind this clock, far outside the window, so the replay shows that the
  // stored reply is found by id before the checks run.
  EXPECT_EQ(answer_text({.method = "ping"}, kNow + 299999), first);
  // At the retention's end it runs again.
  EXPECT_EQ(denial(answer({.method = "ping"}, kNow + 300000)), kOffText);
}

TEST_F(InvocationTest, TheCacheForgetsTheOldestBeyondItsRoom) {
  build();
  // The cache holds 128 replies, so storing "inv-128", the 129th, pushes out "inv-0". The clock
  // advances by one per call, which stays well within both the deadline window and the retention.
  for (int i = 0; i < 129; ++i) (void)answer_text({.id = "inv-" + std::to_string(i)}, kNow + i);
  (void)link_->settings_store().change([](DeviceLinkSettings& s) { s.remote_control = false; });
  // Remote control is now off, which tells the two apart: a denial means the request ran again, a
  // success means the reply was stored.
  EXPECT_EQ(denial(answer({.id = "inv-0"}, kNow + 200)), kOffText);
  EXPECT_EQ(answer({.id = "inv-128"}, kNow + 200)["ok"], true);
  // A denial is remembered too (re-storing "inv-0" pushed "inv-1" out, the oldest left).
  (void)link_->settings_store().change([](DeviceLinkSettings& s) { s.remote_control = true; });
  EXPECT_EQ(denial(answer({.id = "inv-0"}, kNow + 201)), kOffText);
  EXPECT_EQ(answer({.id = "inv-1"}, kNow + 201)["ok"], true);
}

TEST(InvokeCachePruning, DropsWhatIsAtLeastTheRetentionOld) {
  InvokeResultCache cache;
  cache.entries = {{"a", 100, "A"}, {"b", 101, "B"}, {"c", 50, "C"}, {"d", 500, "D"}};
  // With now 250 and retention 150, "a" is exactly 150 old and goes, "b" at 149 stays, and "c" at
  // 200 goes.
  prune_invoke_cache(cache, 250, 150);
  ASSERT_EQ(cache.entries.size(), 2u);
  EXPECT_EQ(cache.entries[0].invoke_id, "b");
  // An entry stored after `now` counts as new.
  EXPECT_EQ(cache.entries[1].invoke_id, "d");
}

}  // namespace
}  // namespace zentravo::device_link::invocations_test
