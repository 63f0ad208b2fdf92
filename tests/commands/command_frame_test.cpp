/*
 * Checks the frame that terminal commands run in: reading arguments, running a body on the
 * blocking pool, and the checks that open a command. A pool body's outcome, be it a value, an
 * error or an exception, reaches the resolver as one JSON answer. The opening goes in a fixed
 * order: enabled check, `before_lock`, operation lock, `under_lock`, principal, body. The first
 * refusal ends the call, so the tests read the order from which error wins.
 */
#include "commands/command_frame.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace zentravo::commands::command_frame_test {
namespace {

using namespace terminals;

using platform::Json;

struct Reply {
  bool ok = false;
  // Raw JSON text in both cases: an error arrives as a quoted JSON string.
  std::string json;
};

class CommandFrame : public ::testing::Test {
 protected:
  std::shared_ptr<platform::App> app =
      std::make_shared<platform::App>(std::make_shared<platform::AppContext>());

  // Stopped here, on the test's thread: a command's task holds the App until just after it has answered,
  // and an App let go of on one of its own pool threads could not join that thread.
  void TearDown() override { app->stop_runtime(); }

  // Without `answer` the reply is dropped. With it, the promise must outlive the reply, as the
  // resolver holds a bare pointer. A promise takes one value, so a second reply would throw
  // `std::future_error`.
  platform::Invocation call(std::string name, Json args, std::promise<Reply>* answer = nullptr) {
    platform::Invocation c;
    c.command = std::move(name);
    c.args = std::move(args);
    c.app = app;
    c.resolver = platform::Resolver([answer](bool ok, std::string json) {
      if (answer) answer->set_value({ok, std::move(json)});
    });
    return c;
  }

  // Blocks until the resolver has been called, which also keeps the local promise alive for the
  // pool thread. The app's runtime has to be started before.
  Reply run(std::function<Result<JsonText>()> body) {
    std::promise<Reply> answer;
    auto done = answer.get_future();
    run_on_blocking_pool(call("terminal_test", Json::object(), &answer), std::move(body));
    return done.get();
  }
};

TEST_F(CommandFrame, RuntimeArgumentNeedsTheManagedState) {
  auto missing = get_runtime_argument(call("terminal_list", Json::object()), nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text.rfind("state not managed for field `runtime` on command `terminal_list`", 0),
            0u);
  // A default config leaves terminals disabled, yet the reader accepts this runtime: it asks
  // whether the state exists, not whether it is enabled.
  auto runtime = std::make_shared<TerminalRuntime>(TerminalRuntimeConfig{});
  EXPECT_TRUE(get_runtime_argument(call("terminal_list", Json::object()), runtime));
}

// The texts separate two kinds of refusal: `invalid type` for a JSON value of the wrong kind, and
// `invalid value` for an integer outside 0 to 65535. So -1 and 65536 are values out of range,
// while the string "40" is not converted.
TEST_F(CommandFrame, ArgumentReadersGiveTheFrameworkTexts) {
  auto c = call("terminal_resize", Json{{"terminalId", 7},
                                        {"rows", -1},
                                        {"cols", 65536},
                                        {"big", 65535},
                                        {"text", "40"},
                                        {"none", nullptr},
                                        {"frac", 1.5}});
  EXPECT_EQ(text_argument(c, "missing").error().text, "command terminal_resize missing required key missing");
  EXPECT_EQ(text_argument(c, "terminalId").error().text,
            "invalid args `terminalId` for command `terminal_resize`: invalid type: integer `7`, expected a "
            "string");
  EXPECT_EQ(u16_argument(c, "rows").error().text,
            "invalid args `rows` for command `terminal_resize`: invalid value: integer `-1`, expected u16");
  EXPECT_EQ(
      u16_argument(c, "cols").error().text,
      "invalid args `cols` for command `terminal_resize`: invalid value: integer `65536`, expected u16");
  EXPECT_EQ(*u16_argument(c, "big"), 65535);
  EXPECT_EQ(u16_argument(c, "text").error().text,
            "invalid args `text` for command `terminal_resize`: invalid type: string \"40\", expected u16");
  EXPECT_EQ(u16_argument(c, "none").error().text,
            "invalid args `none` for command `terminal_resize`: invalid type: null, expected u16");
  EXPECT_FALSE(u16_argument(c, "frac"));
  // Optional sizes: absent and null both read as none; a bad value is still refused.
  EXPECT_EQ(*optional_u16_argument(c, "absent"), std::nullopt);
  EXPECT_EQ(*optional_u16_argument(c, "none"), std::nullopt);
  EXPECT_EQ(*optional_u16_argument(c, "big"), 65535);
  EXPECT_FALSE(optional_u16_argument(c, "rows"));
}

TEST_F(CommandFrame, OutcomesBecomeOneAnswer) {
  // One pool thread is enough, since `run` waits for each answer before the next body is handed
  // over.
  app->start_runtime(1);
  auto value = run([] { return Result<JsonText>(JsonText{R"({"a":1})"}); });
  EXPECT_TRUE(value.ok);
  EXPECT_EQ(value.json, R"({"a":1})");

  auto none = run([] { return Result<JsonText>(json_null()); });
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.json, "null");  // not {}

  // The quotes belong to the expected text, because the error is encoded as a JSON string.
  auto error = run([] { return Result<JsonText>(fail("terminal not found")); });
  EXPECT_FALSE(error.ok);
  EXPECT_EQ(error.json, "\"terminal not found\"");

  // The return type must be spelled out: a lambda that only throws would deduce `void`. The
  // exception has to become an answer, or `run` would wait for ever.
  auto thrown = run([]() -> Result<JsonText> { throw std::runtime_error("boom"); });
  EXPECT_FALSE(thrown.ok);
  EXPECT_EQ(thrown.json, "\"terminal worker task failed: boom\"");
}

// The opening guards come in their order, and the body runs inside the operation lock.
TEST_F(CommandFrame, BodiesOpenWithTheEnabledCheckTheOperationLockAndThePrincipal) {
  // Counts runs of the shared `body` alone; the lambda of the first call further down does not add
  // to it.
  int ran = 0;
  auto body = [&](const std::string& key) -> Result<JsonText> {
    ++ran;
    return JsonText{"\"" + key + "\""};
  };

  TerminalRuntime off(TerminalRuntimeConfig{});
  {
    // With terminals off the call ends before it would wait for the lock.
    const auto busy = off.begin_operation();
    // This thread holds the operation lock itself, so a check made in the wrong order would show
    // as a hang, not as a failed comparison.
    EXPECT_EQ(
        with_terminal_principal(off, body).error().text,
        "desktop terminals are disabled for this build; enable the internal terminal prototype explicitly");
  }

  TerminalRuntimeConfig config;
  config.enabled = true;
  TerminalRuntime on(config);
  // A runtime that has not been seeded starts with access paused. Seeding `true` in third place
  // lifts the pause, and the missing key is then the next refusal.
  EXPECT_EQ(with_terminal_principal(on, body).error().text,
            "terminal access is paused during the account transition");
  on.principal().seed_for_test({std::nullopt, std::nullopt, true});
  EXPECT_EQ(with_terminal_principal(on, body).error().text, "no authenticated terminal principal is bound");
  EXPECT_EQ(ran, 0);

  on.principal().seed_for_test({"owner-key", std::nullopt, true});
  // A second body waits until the first has returned.
  std::promise<void> entered;
  // `entered` tells that the first body holds the lock, and `release` lets it return. Without the
  // first signal the second call could take the lock before it.
  std::promise<void> release;
  auto first = std::async(std::launch::async, [&] {
    return with_terminal_principal(on, [&](const std::string& key) -> Result<JsonText> {
      entered.set_value();
      release.get_future().wait();
      return JsonText{"\"" + key + "\""};
    });
  });
  entered.get_future().wait();
  // Keeps just the bool. The temporary lock ends with the statement, so one obtained by mistake
  // would not block the calls below.
  const bool free = on.try_begin_operation().owns_lock();
  EXPECT_FALSE(free);
  auto second = std::async(std::launch::async, [&] { return with_terminal_principal(on, body); });
  // Slow scheduling cannot fail this check, as a late thread times out as well.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Must come before both `get` calls: the first body waits for this signal, and the second call
  // waits for the first.
  release.set_value();
  EXPECT_EQ(first.get()->json, "\"owner-key\"");
  ASSERT_TRUE(second.get());
  // One, from the second call; the refused calls above never reached the body.
  EXPECT_EQ(ran, 1);
}

// A command's own checks keep their place: argument checks before the lock, without waiting behind
// another operation; checks under the lock before the principal, so their refusal wins over a paused
// access.
TEST_F(CommandFrame, AddedChecksRunAtTheirPlaceInTheOpening) {
  TerminalRuntimeConfig config;
  config.enabled = true;
  TerminalRuntime rt(config);
  auto body = [](const std::string&) -> Result<void> { return {}; };
  std::vector<std::string> steps;
  OpeningChecks checks;
  checks.before_lock = [&]() -> Result<void> {
    steps.push_back("before");
    return fail("not an argument");
  };
  {
    const auto busy = rt.begin_operation();
    // The lock is still held by this thread, so the refusal has to come before any attempt to take
    // it.
    EXPECT_EQ(with_terminal_principal(rt, checks, body).error().text, "not an argument");
  }

  checks.before_lock = [&]() -> Result<void> {
    steps.push_back("before");
    return {};
  };
  checks.under_lock = [&]() -> Result<void> {
    // Tried from another thread, since a thread that already owns an ordinary mutex must not try
    // to lock it again.
    const bool free =
        std::async(std::launch::async, [&] { return rt.try_begin_operation().owns_lock(); }).get();
    steps.push_back(free ? "unlocked" : "under the lock");
    return fail("too large");
  };
  EXPECT_EQ(with_terminal_principal(rt, checks, body).error().text, "too large");
  checks.under_lock = [&]() -> Result<void> {
    steps.push_back("under");
    return {};
  };
  // Both added checks pass now, so the paused access of this unseeded runtime is what refuses.
  EXPECT_EQ(with_terminal_principal(rt, checks, body).error().text,
            "terminal access is paused during the account transition");
  // The first call adds one step, the second "before" and "under the lock", the third "before" and
  // "under": 1 + 2 + 2 = 5.
  EXPECT_EQ(steps, (std::vector<std::string>{"before", "before", "under the lock", "before", "under"}));

  TerminalRuntime off(TerminalRuntimeConfig{});
  EXPECT_EQ(
      with_terminal_principal(off, checks, body).error().text,
      "desktop terminals are disabled for this build; enable the internal terminal prototype explicitly");
  // Still five, so on a disabled runtime neither added check has run.
  EXPECT_EQ(steps.size(), 5u);
}

}  // namespace
}  // namespace zentravo::commands::command_frame_test
