// The bridge script and its native end together, without a window: the script runs in a bare
// JavaScriptCore context whose message handler hands each posted text to the native end, and the native
// end's snippets run back in that context.
#include "platform/desktop/ipc_bridge.hpp"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/stand_in_command_access.hpp"

namespace zentravo::platform {
namespace {

constexpr const char* kPageUri = "zentravo://localhost/index.html";

constexpr const char* kPrelude = R"JS(
var window = globalThis;
var posted = [];
window.webkit = { messageHandlers: { zentravo: { postMessage: function (m) { posted.push(m); } } } };
window.setTimeout = function () {};
window.crypto = {
  getRandomValues: function (words) {
    for (var i = 0; i < words.length; i++) words[i] = Math.floor(Math.random() * 4294967296);
    return words;
  },
};
// The page's open request for messages with bytes: each fetch waits here until the test answers it.
var fetches = [];
window.fetch = function (url, options) {
  return new Promise(function (resolve, reject) { fetches.push({ url: url, resolve: resolve, reject: reject }); });
};
function Response(bytes) { this.ok = true; this.status = 200; this.bytes = bytes; }
Response.prototype.arrayBuffer = function () { return Promise.resolve(new Uint8Array(this.bytes).buffer); };
function TextDecoder() {}
TextDecoder.prototype.decode = function (view) { return String.fromCharCode.apply(null, Array.from(view)); };
var log = [];
function record(label) {
  return [function (v) { log.push([label, 'ok', v]); }, function (e) { log.push([label, 'err', e]); }];
}
function call(label, cmd, args) {
  var r = record(label);
  window.__ZENTRAVO_IPC__.invoke(cmd, args).then(r[0], r[1]);
}
)JS";

class IpcBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto context = std::make_shared<AppContext>();
    context->main_window.label = "main";
    auto acl = std::make_shared<test_doubles::StandInCommandAccess>();
    acl->grant("plugin:window|title").grant("plugin:opener|open_url", {ScopeRef{7}});
    context->access_control = acl;
    app_ = std::make_shared<App>(context);

    auto made = IpcBridge::create({
        .app = app_,
        .dispatch = [this](Invocation&& call) { return dispatch(call); },
        .plugin_dispatch =
            [](Invocation&& call, std::span<const ScopeRef> scopes) {
              // A service for one operation only: it answers with the scopes its call was admitted under.
              if (call.command != "plugin:opener|open_url") return false;
              call.resolver.resolve(Json(std::vector<ScopeRef>(scopes.begin(), scopes.end())));
              return true;
            },
        .window_label = "main",
        .webview_label = "main",
        .run_script =
            [this](const std::string& script) {
              delivered_ += script;
              eval(script);
            },
    });
    ASSERT_TRUE(made);
    bridge_ = *made;
    app_->set_frontend(bridge_);
    load_page();
  }

  // A fresh page with the bridge script in it, as each load of the window's page gets.
  void load_page() {
    if (js_ != nullptr) g_object_unref(js_);
    js_ = jsc_context_new();
    eval(kPrelude);
    eval(bridge_->script());
    // The script asks for its stream at once; the address names the page.
    const std::string url = Json::parse(eval("fetches[0].url")).get<std::string>();
    const std::string origin = bridge_->stream_url();
    ASSERT_EQ(url.rfind(origin + "/", 0), 0u) << url;
    page_address_ = bridge_->secrets().stream_token + url.substr(origin.size());
  }
  // The native end hears of the page through its stream request before any call.
  void hear_page() {
    ASSERT_TRUE(bridge_->take_stream(page_address_, [](std::string) {}));
  }

  void TearDown() override {
    app_->set_frontend(nullptr);
    bridge_->close();
    pump();
    g_object_unref(js_);
  }

  bool dispatch(Invocation& call) {
    dispatched_.push_back(call.command);
    if (call.command == "echo") {
      call.resolver.resolve(call.args);
      return true;
    }
    if (call.command == "fail") {
      call.resolver.reject("it failed");
      return true;
    }
    if (call.command == "later") {
      parked_.push_back(std::move(call.resolver));
      return true;
    }
    if (call.command == "with_bytes") {
      call.resolver.resolve_json_bytes(R"({"sequence":4})", "outputBase64", std::string("hi\xff", 3));
      return true;
    }
    if (call.command == "throws") throw std::runtime_error("the body failed");
    if (call.command == "emits_then_answers") {
      // As a launch does: the record is announced "starting" before the command returns it.
      app_->emit("terminal://changed", Json{{"status", "starting"}});
      call.resolver.resolve(Json{{"status", "starting"}});
      return true;
    }
    if (call.command == "emits_then_answers_elsewhere") {
      std::thread([app = app_, resolver = std::move(call.resolver)]() mutable {
        app->emit("terminal://changed", Json{{"status", "starting"}});
        resolver.resolve(Json{{"status", "starting"}});
      }).join();
      return true;
    }
    if (call.command == "subscribe") {
      auto channel = channel_argument(call, "onEvent");
      if (!channel) {
        call.resolver.reject(channel.error().text);
        return true;
      }
      channels_.push_back(*channel);
      call.resolver.resolve(Json(channel->id()));
      return true;
    }
    if (call.command == "answers_then_throws") {
      call.resolver.resolve(Json(1));
      throw std::runtime_error("the body failed after answering");
    }
    return false;
  }

  // The value of `code` as JSON text, or "exception: …".
  std::string eval(const std::string& code) {
    JSCValue* value = jsc_context_evaluate(js_, code.data(), static_cast<gssize>(code.size()));
    std::string out;
    if (JSCException* e = jsc_context_get_exception(js_)) {
      out = std::string("exception: ") + jsc_exception_get_message(e);
      jsc_context_clear_exception(js_);
    } else {
      char* json = jsc_value_to_json(value, 0);
      out = json ? json : "undefined";
      g_free(json);
    }
    g_object_unref(value);
    return out;
  }

  void pump() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  // Hands what the page posted to the native end as if it came from `page_uri`, then lets replies run.
  void forward(const char* page_uri = kPageUri) {
    auto posted = Json::parse(eval("var p = posted; posted = []; p"));
    for (const auto& text : posted) bridge_->on_message(text.get<std::string>(), page_uri);
    pump();
  }

  Json log() { return Json::parse(eval("log")); }

  std::shared_ptr<App> app_;
  JSCContext* js_ = nullptr;
  std::shared_ptr<IpcBridge> bridge_;
  std::vector<std::string> dispatched_;
  std::vector<Resolver> parked_;
  std::vector<Channel> channels_;  // opened by "subscribe"
  std::string page_address_;       // the stream token, "/", the page's id
  std::string delivered_;          // every snippet run in the page
};

TEST_F(IpcBridgeTest, AnswersReachTheCallerThatAskedThem) {
  bridge_->open();
  eval(R"JS(
    call('echo', 'echo', { text: 'a "quoted" \u2028 line </script> ✓', n: 1 });
    call('fail', 'fail', {});
    call('nope', 'nope', {});
    call('refused', 'plugin:window|set_title', { title: 'x' });
    call('admitted', 'plugin:window|title', {});
    call('malformed plug-in name', 'plugin:window', {});
    call('served', 'plugin:opener|open_url', { url: 'https://x.test/' });
  )JS");
  forward();
  EXPECT_EQ(log(), Json::parse(R"([
    ["echo", "ok", {"text": "a \"quoted\" \u2028 line </script> ✓", "n": 1}],
    ["fail", "err", "it failed"],
    ["nope", "err", "Command nope not found"],
    ["refused", "err", "Command plugin:window|set_title not allowed by ACL"],
    ["admitted", "err", "Command plugin:window|title not found"],
    ["malformed plug-in name", "err", "Command plugin:window not allowed by ACL"],
    ["served", "ok", [7]]
  ])"));
  // Plug-in names never reach the application's dispatcher.
  EXPECT_EQ(dispatched_, (std::vector<std::string>{"echo", "fail", "nope"}));
}

TEST_F(IpcBridgeTest, CallsBeforeSetupWaitAndThenRunInOrder) {
  eval("call('1', 'echo', {n: 1}); call('2', 'echo', {n: 2});");
  forward();
  EXPECT_TRUE(dispatched_.empty());
  EXPECT_EQ(log(), Json::array());
  bridge_->open();
  pump();
  EXPECT_EQ(log(), Json::parse(R"([["1", "ok", {"n": 1}], ["2", "ok", {"n": 2}]])"));
}

// A body that throws still answers its call, and only once: the page never waits forever and never
// sees a second answer for one call.
TEST_F(IpcBridgeTest, ABodyThatThrowsAnswersItsCallExactlyOnce) {
  bridge_->open();
  eval("call('throws', 'throws', {}); call('answers_then_throws', 'answers_then_throws', {});");
  forward();
  // Two calls, two answers: a reply snippet names its kind "r".
  std::size_t replies = 0;
  for (auto at = delivered_.find(",\"r\","); at != std::string::npos;
       at = delivered_.find(",\"r\",", at + 1)) {
    ++replies;
  }
  EXPECT_EQ(replies, 2u) << delivered_;
  EXPECT_EQ(log(), Json::parse(R"([
    ["throws", "err", "command was abandoned before it answered"],
    ["answers_then_throws", "ok", 1]
  ])"));
}

// Emitters run on worker threads, where an exception would end the process: bytes that are not UTF-8
// are replaced, and the event still goes out.
TEST_F(IpcBridgeTest, AnEventPayloadThatIsNotUtf8IsReplacedNotThrown) {
  bridge_->open();
  EXPECT_NO_THROW(app_->emit("odd", Json("a\xff")));
  pump();
  EXPECT_NE(delivered_.find("odd"), std::string::npos);
}

TEST_F(IpcBridgeTest, AnswersGivenLaterFromAnotherThreadArrive) {
  bridge_->open();
  eval("call('later', 'later', {});");
  forward();
  ASSERT_EQ(parked_.size(), 1u);
  std::thread([resolver = std::move(parked_.front())]() mutable {
    resolver.resolve(Json{{"done", true}});
  }).join();
  pump();
  EXPECT_EQ(log(), Json::parse(R"([["later", "ok", {"done": true}]])"));
}

struct Refused {
  const char* name;
  std::string text;  // "{KEY}" stands for this start's invoke key, "{PAGE}" for the page's id
  const char* page_uri;
};

class RefusedMessages : public IpcBridgeTest, public ::testing::WithParamInterface<Refused> {};

TEST_P(RefusedMessages, NeverReachTheDispatcher) {
  bridge_->open();
  std::string text = GetParam().text;
  if (auto at = text.find("{KEY}"); at != std::string::npos)
    text.replace(at, 5, bridge_->secrets().invoke_key);
  if (auto at = text.find("{PAGE}"); at != std::string::npos)
    text.replace(at, 6, page_address_.substr(page_address_.find('/') + 1));
  bridge_->on_message(text, GetParam().page_uri);
  pump();
  EXPECT_TRUE(dispatched_.empty());
  EXPECT_EQ(log(), Json::array());
}

INSTANTIATE_TEST_SUITE_P(
    Messages, RefusedMessages,
    ::testing::Values(
        Refused{"wrong_key", R"({"id":1,"cmd":"echo","args":{},"key":"bad"})", kPageUri},
        Refused{"no_key", R"({"id":1,"cmd":"echo","args":{}})", kPageUri},
        Refused{"key_not_last", R"({"id":1,"key":"{KEY}","cmd":"echo","args":{}})", kPageUri},
        Refused{"other_origin", R"({"id":1,"cmd":"echo","args":{},"key":"{KEY}"})", "https://example.com/"},
        Refused{"lookalike_origin", R"({"id":1,"cmd":"echo","args":{},"key":"{KEY}"})",
                "zentravo://localhost.example.com/index.html"},
        Refused{"not_json", R"(not json,"key":"{KEY}"})", kPageUri},
        Refused{"no_id", R"({"cmd":"echo","page":"{PAGE}","args":{},"key":"{KEY}"})", kPageUri},
        Refused{"no_page", R"({"id":1,"cmd":"echo","args":{},"key":"{KEY}"})", kPageUri},
        Refused{"page_not_hex", R"({"id":1,"page":"{PAGE}\"","cmd":"echo","args":{},"key":"{KEY}"})",
                kPageUri},
        Refused{"id_twice", R"({"id":1,"id":2,"page":"{PAGE}","cmd":"echo","args":{},"key":"{KEY}"})",
                kPageUri}),
    [](const ::testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

// A call that names a member twice anywhere is answered with a refusal and never dispatched, whether
// the member is the call's own or one of its arguments, at the top of them or inside.
TEST_F(IpcBridgeTest, ACallThatNamesAMemberTwiceIsRefusedAtEveryLevel) {
  bridge_->open();
  struct Row {
    const char* args;     // the arguments the page passes
    const char* replace;  // text of the posted call to replace...
    const char* with;     // ...with this
    const char* refusal;
  };
  const std::vector<Row> rows = {
      {"{}", R"("cmd":"echo")", R"("cmd":"echo","cmd":"echo")", "invalid call: duplicate field `cmd`"},
      {"{}", R"("args":{})", R"("args":{"terminalId":"b"},"args":{})",
       "invalid call: duplicate field `args`"},
      {"{}", R"("page":)", R"("page":"0","page":)", "invalid call: duplicate field `page`"},
      {"{terminalId: 'a'}", R"("terminalId":"a")", R"("terminalId":"b","terminalId":"a")",
       "invalid args `terminalId` for command `echo`: duplicate field `terminalId`"},
      {"{input: {title: 'a'}}", R"("title":"a")", R"("title":"b","title":"a")",
       "invalid args `input` for command `echo`: duplicate field `title`"},
      {"{list: [{n: 1}]}", R"("n":1)", R"("n":1,"n":1)",
       "invalid args `list` for command `echo`: duplicate field `n`"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.with);
    eval("log = []; call('twice', 'echo', " + std::string(row.args) + ");");
    std::string text = Json::parse(eval("var p = posted; posted = []; p")).at(0).get<std::string>();
    const auto at = text.find(row.replace);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, std::string_view(row.replace).size(), row.with);
    bridge_->on_message(text, kPageUri);
    pump();
    EXPECT_EQ(log(), Json::array({Json::array({"twice", "err", row.refusal})}));
  }
  EXPECT_TRUE(dispatched_.empty());
}

// The page may nest an argument as deep as it likes; writing or copying such a value recurses once a
// level, so a call whose argument nests deeper than any document the system reads is refused before
// anything walks it, and the desktop goes on serving.
TEST_F(IpcBridgeTest, AnArgumentNestedTooDeepIsRefusedBeforeItIsRead) {
  bridge_->open();
  const struct {
    std::size_t depth;
    bool dispatched;
  } rows[] = {{kMaxArgumentDepth, true}, {kMaxArgumentDepth + 1, false}, {45'000, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.depth);
    dispatched_.clear();
    eval("log = []; call('deep', 'echo', {title: 'a', input: 0});");
    std::string text = Json::parse(eval("var p = posted; posted = []; p")).at(0).get<std::string>();
    const auto at = text.find(R"("input":0)");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, 9, "\"input\":" + std::string(row.depth, '[') + std::string(row.depth, ']'));
    bridge_->on_message(text, kPageUri);
    pump();
    if (row.dispatched) {
      EXPECT_EQ(dispatched_.size(), 1u);
      continue;
    }
    EXPECT_TRUE(dispatched_.empty());
    EXPECT_EQ(
        log(),
        Json::array({Json::array(
            {"deep", "err", "invalid args `input` for command `echo`: nested deeper than 127 levels"})}));
  }
}

// Channels are numbered from 1: channel 0 names the road of replies with bytes, and a call naming it is
// refused rather than have its messages settle other calls.
TEST_F(IpcBridgeTest, AChannelNumberedZeroIsRefused) {
  bridge_->open();
  eval("call('zero', 'subscribe', { onEvent: { __channel: 0 } });");
  eval(
      "call('one', 'subscribe', { onEvent: { __channel: window.__ZENTRAVO_IPC__.channel(function () {}) } "
      "});");
  forward();
  EXPECT_EQ(log(), Json::parse(R"([
    ["zero", "err", "invalid args `onEvent` for command `subscribe`: channel 0 is reserved; channels start at 1"],
    ["one", "ok", 1]
  ])"));
}

// The page is loaded again while calls of the page before are still running. Its calls and channels are
// numbered from 1 again, yet they get their own answers and messages only: the page before's answers and
// messages are dropped, whether they come after the new page was heard from or were already on their
// way to the window.
TEST_F(IpcBridgeTest, AReloadedPageGetsOnlyItsOwnAnswers) {
  bridge_->open();
  eval(R"JS(
    call('old 1', 'later', {}); call('old 2', 'later', {}); call('old 3', 'later', {});
    call('old channel', 'subscribe', { onEvent: { __channel: window.__ZENTRAVO_IPC__.channel(function () {}) } });
  )JS");
  forward();
  ASSERT_EQ(parked_.size(), 3u);
  ASSERT_EQ(channels_.size(), 1u);
  const std::string old_address = page_address_;
  eval("call('stale', 'echo', {});");
  const std::string stale = Json::parse(eval("posted")).at(0).get<std::string>();
  parked_[0].resolve("answer of the page before");  // on its way, not yet run in the window

  load_page();
  eval(R"JS(
    var seen = [];
    call('new 1', 'later', {});
    call('new channel', 'subscribe', { onEvent: { __channel: window.__ZENTRAVO_IPC__.channel(function (m) { seen.push(m); }) } });
  )JS");
  forward();
  ASSERT_EQ(parked_.size(), 4u);
  ASSERT_EQ(channels_.size(), 2u);
  EXPECT_EQ(channels_[0].id(), channels_[1].id());
  parked_[1].resolve("answer of the page before");
  parked_[2].reject("answer of the page before");
  EXPECT_FALSE(channels_[0].send_json(R"({"from":"the page before"})"));
  bridge_->on_message(stale, kPageUri);
  std::vector<std::string> bodies;
  EXPECT_FALSE(
      bridge_->take_stream(old_address, [&](std::string body) { bodies.push_back(std::move(body)); }));
  EXPECT_TRUE(bodies.empty());
  pump();
  EXPECT_EQ(log(), Json::parse(R"([["new channel", "ok", 1]])"));
  EXPECT_EQ(std::count(dispatched_.begin(), dispatched_.end(), "echo"), 0);

  parked_[3].resolve("answer of this page");
  EXPECT_TRUE(channels_[1].send_json(R"({"from":"this page"})"));
  pump();
  EXPECT_EQ(log(), Json::parse(R"([["new channel", "ok", 1], ["new 1", "ok", "answer of this page"]])"));
  EXPECT_EQ(Json::parse(eval("seen")), Json::parse(R"([{"from":"this page"}])"));
}

TEST_F(IpcBridgeTest, ChannelMessagesArriveInIndexOrderWhateverOrderTheyTravel) {
  bridge_->open();
  hear_page();
  const std::string id = eval("var got = []; window.__ZENTRAVO_IPC__.channel(function (m) { got.push(m); })");
  std::vector<std::uint64_t> order(50);
  for (std::uint64_t i = 0; i < order.size(); ++i) order[i] = i;
  std::reverse(order.begin(), order.begin() + 25);
  std::rotate(order.begin(), order.begin() + 30, order.end());
  for (auto i : order) bridge_->send_channel(std::stoull(id), i, Json{{"i", i}}.dump());
  pump();
  Json expected = Json::array();
  for (std::uint64_t i = 0; i < order.size(); ++i) expected.push_back(Json{{"i", i}});
  EXPECT_EQ(Json::parse(eval("got")), expected);

  eval("window.__ZENTRAVO_IPC__.closeChannel(" + id + ")");
  bridge_->send_channel(std::stoull(id), order.size(), "1");
  pump();
  EXPECT_EQ(Json::parse(eval("got.length")), order.size());
}

TEST_F(IpcBridgeTest, EventsReachListenersOfTheirNameUntilTheyStopListening) {
  bridge_->open();
  eval(R"JS(
    var events = [];
    var a = window.__ZENTRAVO_IPC__.listen('deep-link://new-url', function (p) { events.push(['a', p]); });
    window.__ZENTRAVO_IPC__.listen('other', function (p) { events.push(['other', p]); });
  )JS");
  app_->emit("deep-link://new-url", Json::array({"zentravo-desktop-beta://x"}));
  pump();
  eval("window.__ZENTRAVO_IPC__.unlisten(a)");
  app_->emit("deep-link://new-url", Json::array({"second"}));
  pump();
  EXPECT_EQ(Json::parse(eval("events")), Json::parse(R"([["a", ["zentravo-desktop-beta://x"]]])"));
}

TEST_F(IpcBridgeTest, PageScriptsCanNeitherReplaceTheBridgeNorForgeAnswers) {
  bridge_->open();
  const std::string entry = bridge_->secrets().internal_name;
  eval("call('later', 'later', {});");
  forward();
  EXPECT_EQ(eval(R"JS(
    var before = window.__ZENTRAVO_IPC__;
    window.__ZENTRAVO_IPC__ = null;
    try { Object.defineProperty(window, '__ZENTRAVO_IPC__', { value: null }); } catch (e) {}
    try { window.__ZENTRAVO_IPC__.invoke = null; } catch (e) {}
    window.__ZENTRAVO_IPC__ === before && typeof before.invoke === 'function'
  )JS"),
            "true");
  // The entry answers nothing without the reply token, and it cannot be swapped for a spy.
  eval("window['" + entry + "']('guess', 'r', 1, true, '\"forged\"');");
  eval("try { window['" + entry + "'] = function () {}; } catch (e) {}");
  EXPECT_EQ(log(), Json::array());
  parked_.front().resolve("genuine");
  pump();
  EXPECT_EQ(log(), Json::parse(R"([["later", "ok", "genuine"]])"));
}

// The page learns of a change before the answer of the command that made it, whichever thread answers:
// a listener that sees the answer first would look up a record it has not heard of.
TEST_F(IpcBridgeTest, AnEventEmittedBeforeACommandAnswersReachesThePageFirst) {
  bridge_->open();
  for (const char* command : {"emits_then_answers", "emits_then_answers_elsewhere"}) {
    SCOPED_TRACE(command);
    delivered_.clear();
    eval(
        "log = []; var heard = window.__ZENTRAVO_IPC__.listen('terminal://changed', "
        "function (p) { log.push(['event', p.status]); });");
    eval(std::string("call('create', '") + command + "', {});");
    forward();
    eval("window.__ZENTRAVO_IPC__.unlisten(heard)");
    EXPECT_EQ(log(), Json::parse(R"([["event", "starting"], ["create", "ok", {"status": "starting"}]])"));
    // The page runs the event's snippet before the answer's, not merely in the same script.
    const auto event_at = delivered_.find(R"(,"e","terminal://changed")");
    const auto reply_at = delivered_.find(R"(,"r",)");
    ASSERT_NE(event_at, std::string::npos);
    ASSERT_NE(reply_at, std::string::npos);
    EXPECT_LT(event_at, reply_at);
  }
}

struct ChannelBurst {
  const char* name;
  std::size_t messages;
  std::size_t page_takes_every;  // 0: the page takes nothing until the burst is over
  bool refused;                  // the backlog passes the limit at some message
};

class ChannelBursts : public IpcBridgeTest, public ::testing::WithParamInterface<ChannelBurst> {};

// A channel's messages wait for a page that lags, up to a limit of bytes not yet taken; past it the
// channel is refused for good, since the page would wait forever for the message left out. What was
// taken before reaches the page whole and in order, and other channels go on.
TEST_P(ChannelBursts, WaitForThePageUpToTheLimit) {
  const auto& burst = GetParam();
  bridge_->open();
  hear_page();
  const std::string lagging =
      eval("var got = []; window.__ZENTRAVO_IPC__.channel(function (m) { got.push(m.i); })");
  const std::string other =
      eval("var others = []; window.__ZENTRAVO_IPC__.channel(function (m) { others.push(m); })");
  Channel channel(bridge_, std::stoull(lagging));
  Channel neighbour(bridge_, std::stoull(other));
  const std::string chunk(64 * 1024, 'x');

  std::size_t taken = 0;
  std::size_t backlog = 0;
  std::size_t refused_at = burst.messages;
  for (std::size_t i = 0; i < burst.messages; ++i) {
    const std::string message = Json{{"i", i}, {"data", chunk}}.dump();
    const bool sent = channel.send_json(message);
    if (!sent && refused_at == burst.messages) {
      refused_at = i;
      // Refused only near the limit (the bridge counts a message with its few bytes of wrapping).
      EXPECT_GT(backlog + 2 * message.size(), IpcBridge::kChannelBacklogLimit);
    }
    if (sent) {
      EXPECT_EQ(refused_at, burst.messages) << "message " << i << " went out on a refused channel";
      ++taken;
      backlog += message.size();
      EXPECT_LE(backlog, IpcBridge::kChannelBacklogLimit);
    }
    if (burst.page_takes_every != 0 && (i + 1) % burst.page_takes_every == 0) {
      pump();
      backlog = 0;
    }
  }
  EXPECT_TRUE(neighbour.send_json(R"({"still":"open"})"));
  pump();
  EXPECT_EQ(refused_at != burst.messages, burst.refused) << "refused at " << refused_at;
  // A refused channel stays refused once the page has caught up.
  if (burst.refused) {
    EXPECT_FALSE(channel.send_json(R"({"i":-1})"));
  }

  Json expected = Json::array();
  for (std::size_t i = 0; i < taken; ++i) expected.push_back(i);
  EXPECT_EQ(Json::parse(eval("got")), expected);
  EXPECT_EQ(Json::parse(eval("others")), Json::parse(R"([{"still":"open"}])"));
}

INSTANTIATE_TEST_SUITE_P(Bursts, ChannelBursts,
                         ::testing::Values(ChannelBurst{"under_the_limit", 120, 0, false},
                                           ChannelBurst{"a_page_that_keeps_up", 400, 60, false},
                                           ChannelBurst{"past_the_limit", 160, 0, true}),
                         [](const ::testing::TestParamInfo<ChannelBurst>& info) {
                           return std::string(info.param.name);
                         });

// The script that answers the page's oldest open request with `body`, as the application's scheme would.
std::string answer_fetch(const std::string& body) {
  std::string bytes;
  for (unsigned char c : body) bytes += std::to_string(c) + ",";
  return "fetches.shift().resolve(new Response([" + bytes + "]))";
}

TEST_F(IpcBridgeTest, MessagesWithBytesReachThePageAsBytesInIndexOrderBesideScriptMessages) {
  bridge_->open();
  const std::string id = eval(
      "var got = []; window.__ZENTRAVO_IPC__.channel(function (m) {"
      "  got.push(m.data && m.data.bytes ? [m.event, Array.from(m.data.bytes)] : m); })");
  ASSERT_EQ(eval("fetches.length"), "1");
  const std::string token = page_address_;
  Channel channel(bridge_, std::stoull(id));

  // The request waits while nothing with bytes waits, and is answered once something does.
  std::vector<std::string> bodies;
  ASSERT_TRUE(bridge_->take_stream(token, [&](std::string body) { bodies.push_back(std::move(body)); }));
  EXPECT_TRUE(bodies.empty());
  ASSERT_TRUE(channel.send_bytes(R"({"event":"output","data":{"sequence":1}})", {"dataBase64", "hi"}));
  ASSERT_TRUE(channel.send_json(R"({"event":"exited","data":{}})"));
  pump();
  ASSERT_EQ(bodies.size(), 1u);
  // The exit travelled as a script and waits in the page for the output before it.
  EXPECT_EQ(Json::parse(eval("got")), Json::array());
  std::string body = bodies[0];
  body += std::string("\0\xff", 2);  // a cut-short message after a whole one is reported, not delivered
  eval(answer_fetch(body));
  EXPECT_EQ(Json::parse(eval("got")), Json::parse(R"([["output",[104,105]],{"event":"exited","data":{}}])"));
  // The answered request was replaced by the next one.
  EXPECT_EQ(eval("fetches.length"), "1");

  // Several messages with bytes in one body, bytes of every value and an empty chunk among them.
  std::string all(256, '\0');
  for (int i = 0; i < 256; ++i) all[i] = static_cast<char>(i);
  ASSERT_TRUE(channel.send_bytes(R"({"event":"output","data":{"sequence":2}})", {"dataBase64", all}));
  ASSERT_TRUE(channel.send_bytes(R"({"event":"skipped","data":{"sequence":3}})", {"outputBase64", ""}));
  pump();
  ASSERT_TRUE(bridge_->take_stream(token, [&](std::string body) { bodies.push_back(std::move(body)); }));
  ASSERT_EQ(bodies.size(), 2u);
  eval(answer_fetch(bodies[1]));
  Json expected_bytes = Json::array();
  for (int i = 0; i < 256; ++i) expected_bytes.push_back(i);
  EXPECT_EQ(Json::parse(eval("got"))[2], Json::array({"output", expected_bytes}));
  EXPECT_EQ(Json::parse(eval("got"))[3], Json::parse(R"(["skipped",[]])"));

  // Only this bridge's token is taken; a second request answers the first empty (a page that reloaded).
  EXPECT_FALSE(bridge_->take_stream("0" + token, [](std::string) {}));
  EXPECT_FALSE(bridge_->take_stream("", [](std::string) {}));
  std::vector<std::string> second;
  ASSERT_TRUE(bridge_->take_stream(token, [&](std::string body) { bodies.push_back(std::move(body)); }));
  ASSERT_TRUE(bridge_->take_stream(token, [&](std::string body) { second.push_back(std::move(body)); }));
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[2], "");
  // Closing answers the waiting request empty too.
  bridge_->close();
  EXPECT_EQ(second, std::vector<std::string>{""});
}

TEST_F(IpcBridgeTest, AReplyWithBytesReachesItsCallerOnTheStreamWithItsBytes) {
  bridge_->open();
  std::vector<std::string> bodies;
  ASSERT_TRUE(
      bridge_->take_stream(page_address_, [&](std::string body) { bodies.push_back(std::move(body)); }));
  eval(
      "window.__ZENTRAVO_IPC__.invoke('with_bytes', {}).then(function (v) {"
      "  log.push([v.sequence, Array.from(v.bytes), v.outputBase64 === undefined]); })");
  forward();
  // Nothing of it went as a script.
  EXPECT_EQ(delivered_.find("sequence"), std::string::npos);
  ASSERT_EQ(bodies.size(), 1u);
  eval(answer_fetch(bodies[0]));
  EXPECT_EQ(log(), Json::parse("[[4, [104, 105, 255], true]]"));
}

// A front end that speaks only JSON gets a reply's bytes as Base64 in the reply, and so does any caller
// whose resolver was made without a bytes road.
TEST(ResolverWithoutBytes, JoinsTheBytesIntoTheReplyAsBase64) {
  std::vector<std::string> replies;
  Resolver resolver([&](bool ok, std::string json) { replies.push_back((ok ? "ok " : "err ") + json); });
  resolver.resolve_json_bytes(R"({"subscriptionId":"s","sequence":4})", "outputBase64", "hi");
  resolver.resolve_json("{}");  // answered once only
  EXPECT_EQ(replies,
            std::vector<std::string>{R"(ok {"subscriptionId":"s","sequence":4,"outputBase64":"aGk="})"});
  EXPECT_EQ(join_reply_bytes("{}", {"outputBase64", ""}), R"({"outputBase64":""})");
}

// The bytes' member can stand between two members: at their comma, or just after it.
TEST(ResolverWithoutBytes, PutsTheBytesWhereTheReplyAsksForThem) {
  const std::string value = R"({"subscriptionId":"s","terminal":{"id":"t"},"sequence":4})";
  const std::string expected =
      R"({"subscriptionId":"s","terminal":{"id":"t"},"outputBase64":"aGk=","sequence":4})";
  const std::size_t comma = value.find(R"(,"sequence")");
  for (const std::size_t at : {comma, comma + 1}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(join_reply_bytes(value, {"outputBase64", "hi"}, at), expected);
    std::vector<std::string> replies;
    Resolver resolver([&](bool, std::string json) { replies.push_back(json); });
    resolver.resolve_json_bytes(value, "outputBase64", "hi", at);
    EXPECT_EQ(replies, std::vector<std::string>{expected});
  }
  EXPECT_EQ(join_reply_bytes(R"({"a":1})", {"b", ""}, 1), R"({"b":"","a":1})");
  EXPECT_EQ(join_reply_bytes(R"({"a":1})", {"b", ""}, 99), R"({"a":1,"b":""})");
}

// A front end that speaks only JSON gets the bytes as Base64 in the message's data object, so its
// messages read as they always have.
TEST(JoinChannelBytes, AddsTheBytesAsBase64ToTheLastObject) {
  EXPECT_EQ(join_channel_bytes(R"({"event":"output","data":{"terminalId":"t","sequence":7}})",
                               {"dataBase64", "hi"}),
            R"({"event":"output","data":{"terminalId":"t","sequence":7,"dataBase64":"aGk="}})");
  EXPECT_EQ(join_channel_bytes(R"({"event":"skipped","data":{}})", {"outputBase64", ""}),
            R"({"event":"skipped","data":{"outputBase64":""}})");
}

// A call's arguments keep the last value of a repeated member; where each repeat sat is noted, so a
// reader that refuses repeats can still see them.
TEST(ParseCallText, NotesEveryRepeatedMemberWhereItSits) {
  struct Case {
    const char* text;
    std::vector<std::string> repeated;
  } cases[] = {
      {R"({"args":{"input":{"a":1,"b":0,"a":2}}})", {"/args/input/a"}},
      {R"({"a":[{"x":1},[],{"x":1,"y":[{"z":0,"z":0}],"x":2}],"a":0})", {"/a/2/y/0/z", "/a/2/x", "/a"}},
      {R"({"a/b":{"~":1,"~":2},"a":{"~":1}})", {"/a~1b/~0"}},
      {R"({"a":{"b":[1,{"c":2}]},"b":{"a":1}})", {}},
      {R"({"a":1,"a":)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ParsedCallText parsed = parse_call_text(c.text);
    EXPECT_EQ(parsed.repeated_members, c.repeated);
  }
  const ParsedCallText call =
      parse_call_text(R"({"args":{"input":{"a/b":1,"a/b":2},"x":1,"x":2},"argsx":{"y":1,"y":1}})");
  EXPECT_EQ(call.value["args"]["input"]["a/b"], 2);
  EXPECT_EQ(call.repeated_within("/args"), (std::vector<std::string>{"/input/a~1b", "/x"}));
  Invocation invocation{"c", call.value["args"], Resolver(), nullptr, {}, call.repeated_within("/args")};
  EXPECT_EQ(repeated_member_of_argument(invocation, "input"), "a/b");
  EXPECT_EQ(repeated_member_of_argument(invocation, "x"), "x");
  EXPECT_EQ(repeated_member_of_argument(invocation, "in"), std::nullopt);
  EXPECT_TRUE(parse_call_text(R"({"a":)").value.is_discarded());
}

TEST(JsStringLiteral, EscapesWhatWouldBreakOrEndTheLiteral) {
  EXPECT_EQ(js_string_literal("a\"b\\c\n\x01\u2028\u2029é"), "\"a\\\"b\\\\c\\u000a\\u0001\\u2028\\u2029é\"");
}

}  // namespace
}  // namespace zentravo::platform
