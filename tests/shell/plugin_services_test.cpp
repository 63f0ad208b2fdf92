// The plug-in operations as the page calls them: admitted by the application's access control, run by
// the services behind them, answered through the call's resolver.
#include "shell/plugin_services.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "platform/os/paths.hpp"
#include "platform/os/tcp_listener.hpp"
#include "shell/app_config.hpp"
#include "shell/shutdown.hpp"
#include "support/stand_in_backend.hpp"
#include "support/subprocess.hpp"

namespace zentravo::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// One settled call. The defaulted comparison covers both fields, so err("x") and ok("x") differ
// although they hold the same JSON string.
struct Answer {
  bool ok = false;
  json value;  // the result, or the error text
  bool operator==(const Answer&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Answer. A failed comparison then prints as "err" or "ok" followed by the JSON text.
void PrintTo(const Answer& a, std::ostream* os) {
  *os << (a.ok ? "ok " : "err ") << a.value.dump();
}

Answer ok(json value) {
  return {true, std::move(value)};
}
// Wraps the text as a JSON string, the form an error has after begin() has parsed what the
// resolver was given.
Answer err(std::string text) {
  return {false, json(std::move(text))};
}

// Runs plug-in commands against a real application whose configuration folder is a temporary one.
// begin() takes a command through access control and dispatch, and call() adds the wait. Three
// outcomes have to stay apart: an ok answer, an error answer (a refusal by access control
// included), and nullopt for an admitted command that no service takes.
class PluginServicesTest : public ::testing::Test {
 protected:
  PluginServicesTest() {
    // Copied into a string before setenv runs, because the pointer from getenv may stop being
    // valid once the variable changes.
    saved_config_ = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
    ::setenv("XDG_CONFIG_HOME", home_.path().c_str(), 1);
    // Comes after the variable is set, so that the application's files land under home_, where
    // data_dir() looks for them.
    app_ = std::make_shared<platform::App>(std::make_shared<platform::AppContext>(build_app_context()));
    app_->start_runtime(2);
    states_ = std::make_shared<DesktopStates>(*app_);
    // The second argument has the form of a start link and the first does not; the deep-link test
    // expects just the link back.
    services_ =
        install_plugin_services(*states_, *app_, {"--flag", "zentravo-desktop-beta://preview?channel=pr-1"});
  }
  ~PluginServicesTest() override {
    // Tests that stop the desktop themselves make this the second shutdown, so shutdown_desktop
    // has to accept being called again.
    shutdown_desktop(states_->shutdown);
    ::setenv("XDG_CONFIG_HOME", saved_config_.c_str(), 1);
  }

  // Starts `cmd` as the main window's page would; the answer comes through the future. Nullopt: no
  // service.
  std::optional<std::future<Answer>> begin(const std::string& cmd, json args = json::object()) {
    const auto& acl = *app_->context().access_control;
    // Shared between this function and the resolver, so an answer that comes after call() has
    // given up still finds a live promise.
    auto answer = std::make_shared<std::promise<Answer>>();
    auto future = answer->get_future();
    auto scopes = acl.check_command(cmd, "main", "main", platform::Origin::local);
    if (!scopes) {
      // A refused command is answered right here and never reaches dispatch, which is why a
      // refusal shows up as an error and not as nullopt.
      answer->set_value(err(scopes.error().text));
      return future;
    }
    platform::Invocation invocation{cmd,
                                    std::move(args),
                                    platform::Resolver([answer](bool ok, std::string text) {
                                      // The text must be valid JSON or the parse throws. A promise
                                      // takes one value, so a second answer to the same call would
                                      // throw as well.
                                      answer->set_value({ok, json::parse(text)});
                                    }),
                                    app_,
                                    {}};
    // The scopes that access control returned go along with the call, so a service can judge the
    // arguments, such as a URL, and not just the command name.
    if (!dispatch_plugin_operation(*states_, std::move(invocation), *scopes)) return std::nullopt;
    return future;
  }

  // Calls `cmd` and waits for the answer. Nullopt: no service.
  std::optional<Answer> call(const std::string& cmd, json args = json::object()) {
    auto future = begin(cmd, std::move(args));
    if (!future) return std::nullopt;
    // Bounds the wait so that a lost answer fails the test with "no answer" after ten seconds
    // instead of hanging the run.
    if (future->wait_for(10s) != std::future_status::ready) return err("no answer");
    return future->get();
  }

  fs::path data_dir() const { return fs::path(home_.path()) / app_->context().identifier; }

  // Members are destroyed in reverse order: services_ and states_ are let go before app_, from
  // which they were built, and the temporary folder goes last.
  testing::TempDir home_;
  std::string saved_config_;
  std::shared_ptr<platform::App> app_;
  std::shared_ptr<DesktopStates> states_;
  std::shared_ptr<PluginServices> services_;
};

TEST_F(PluginServicesTest, StoresAreSharedPerFileNameAndAnswerInOrder) {
  // With autoSave off, nothing should reach the disk before the explicit save, which the end of
  // this test checks.
  const auto rid = call("plugin:store|load", {{"path", "updates.json"}, {"autoSave", false}}).value().value;
  EXPECT_EQ(call("plugin:store|load", {{"path", "updates.json"}})->value, rid);
  EXPECT_EQ(call("plugin:store|get_store", {{"path", "updates.json"}})->value, rid);
  // Asking for a store that was never loaded gives null and does not open one.
  EXPECT_EQ(call("plugin:store|get_store", {{"path", "auth.json"}})->value, nullptr);

  // "z" goes in before "a" on purpose: the keys, values and entries rows expect z first, which
  // sorted output would get wrong.
  EXPECT_EQ(call("plugin:store|set", {{"rid", rid}, {"key", "z"}, {"value", {{"v", 1}}}}), ok(nullptr));
  EXPECT_EQ(call("plugin:store|set", {{"rid", rid}, {"key", "a"}, {"value", "text"}}), ok(nullptr));
  // The rows run in order against one store. The first delete of "a" answers true and the second
  // false, so rows that need "a" must stand above them. The entries row spells out json::array
  // because a braced list of pairs that start with a string would become an object.
  const struct {
    const char* op;
    json args;
    Answer answer;
  } reads[] = {
      {"get", {{"key", "z"}}, ok({{"exists", true}, {"value", {{"v", 1}}}})},
      {"get", {{"key", "missing"}}, ok({{"exists", false}})},
      {"has", {{"key", "a"}}, ok(true)},
      {"keys", json::object(), ok({"z", "a"})},
      {"values", json::object(), ok(json::array({{{"v", 1}}, "text"}))},
      {"entries", json::object(),
       ok(json::array({json::array({"z", {{"v", 1}}}), json::array({"a", "text"})}))},
      {"length", json::object(), ok(2)},
      {"delete", {{"key", "a"}}, ok(true)},
      {"delete", {{"key", "a"}}, ok(false)},
      {"get", {{"rid", 999999}, {"key", "z"}}, err("no open store has the id 999999")},
      {"get",
       {{"key", 5}},
       err(platform::invalid_args_error("plugin:store|get", "key", "expected a string"))},
  };
  for (const auto& r : reads) {
    json args = r.args;
    // Rows leave the store id out and get the real one here; the row with 999999 keeps its own to
    // reach the unknown-id error.
    if (!args.contains("rid")) args["rid"] = rid;
    EXPECT_EQ(call(std::string("plugin:store|") + r.op, args), r.answer) << r.op << " " << r.args.dump();
  }

  EXPECT_FALSE(fs::exists(data_dir() / "updates.json"));
  // By now "a" has been deleted, so the saved file must hold "z" alone.
  EXPECT_EQ(call("plugin:store|save", {{"rid", rid}}), ok(nullptr));
  std::ifstream in(data_dir() / "updates.json");
  EXPECT_EQ(json::parse(in), json({{"z", {{"v", 1}}}}));
}

TEST_F(PluginServicesTest, TheDesktopsExitWritesWhatAnAutoSavingStoreStillHolds) {
  // Leaves autoSave out, so the store saves by itself, and no save is called before the exit.
  const auto rid = call("plugin:store|load", {{"path", "settings.json"}})->value;
  ASSERT_EQ(call("plugin:store|set", {{"rid", rid}, {"key", "theme"}, {"value", "dark"}}), ok(nullptr));
  // The file is read straight after this returns, so the pending write has to be finished within
  // the shutdown and not merely started.
  shutdown_desktop(states_->shutdown);
  std::ifstream in(data_dir() / "settings.json");
  EXPECT_EQ(json::parse(in), json({{"theme", "dark"}}));
  // The store id was valid a moment ago; after the stop, the operation is refused for the shutdown
  // itself.
  EXPECT_EQ(call("plugin:store|get", {{"rid", rid}, {"key", "theme"}}), err("the desktop is shutting down"));
}

TEST_F(PluginServicesTest, StartLinksHomeFolderAndOperationsWithoutAService) {
  EXPECT_EQ(call("plugin:deep-link|get_current"), ok({"zentravo-desktop-beta://preview?channel=pr-1"}));
  EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", "home"}}),
            ok(platform::user_home_dir().value().string()));
  EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", "desktop"}}),
            err("the folder \"desktop\" is not available"));
  // Admitted, but nothing in this desktop does it.
  EXPECT_EQ(call("plugin:tray|new"), std::nullopt);
  // Nullopt also proves that access control let the command through, since a refusal would have
  // come back as an error.
  EXPECT_EQ(call("plugin:window|internal_toggle_maximize"), std::nullopt);
  // Not admitted at all.
  EXPECT_EQ(call("plugin:process|exit"), err("Command plugin:process|exit not allowed by ACL"));
}

TEST_F(PluginServicesTest, TheApplicationSaysWhatItIsAndTheWindowQueriesNeedTheWindow) {
  const auto& context = app_->context();
  const struct {
    const char* op;
    Answer answer;
  } cases[] = {
      {"plugin:app|name", ok(context.product_name)},
      {"plugin:app|version", ok(context.version)},
      {"plugin:app|identifier", ok(context.identifier)},
      {"plugin:app|bundle_type", ok(nullptr)},
      {"plugin:app|supports_multiple_windows", ok(false)},
      // Served, but there is no window in this test to ask.
      {"plugin:window|inner_size", err("the window is not open")},
      {"plugin:webview|webview_size", err("the window is not open")},
      // Changing the window stays refused.
      {"plugin:window|set_title", err("Command plugin:window|set_title not allowed by ACL")},
      {"plugin:app|app_hide", err("Command plugin:app|app_hide not allowed by ACL")},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.op), c.answer) << c.op;
  // The rows above take their expected values from the same context that the service reads, so one
  // literal pins the product name independently.
  EXPECT_EQ(context.product_name, "Zentravo Beta");
  const auto framework = call("plugin:app|framework_version");
  ASSERT_TRUE(framework && framework->ok && framework->value.is_string());
  const std::string version = framework->value.get<std::string>();
  // Two dots mean three parts, as in 1.2.3; the numbers themselves are left open so that an
  // upgrade does not break the test.
  EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 2) << version;
}

TEST_F(PluginServicesTest, TheOpenerAsksTheBrowserOnlyForAdmittedAddresses) {
  std::vector<std::string> opened;
  // Replaces the hook that would start a real browser and records each URL that gets as far as it.
  services_->open_in_browser = [&](const std::string& url) -> Result<void> {
    opened.push_back(url);
    return {};
  };
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "https://zentravo.com/download"}}), ok(nullptr));
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "mailto:a@b.c"}}),
            err("Not allowed to open url mailto:a@b.c"));
  // Checked after both calls: the refused mailto address must not have reached the hook at all.
  EXPECT_EQ(opened, std::vector<std::string>{"https://zentravo.com/download"});
}

TEST_F(PluginServicesTest, TheFetchGoesThroughTheScopeTheHeadAndTheBody) {
  // Gives the same reply whatever the request, so the path asked for below does not matter.
  testing::StandInBackend backend([](const std::string&) { return testing::http_reply(200, "pong"); });
  auto request = [](const std::string& url) {
    return json{
        {"request", {{"method", "GET"}, {"url", url}, {"headers", json::array()}, {"body", nullptr}}}};
  };
  EXPECT_EQ(call("plugin:http|fetch", request("https://example.org/")),
            err("url not allowed on the configured scope: https://example.org/"));

  // A fetch takes three calls: this one yields an id, fetch_send waits for the status and headers,
  // and fetch_read_body delivers the content. The same id is passed to both later calls.
  auto rid = call("plugin:http|fetch", request(backend.origin() + "/ping"));
  ASSERT_TRUE(rid && rid->ok) << rid->value;
  auto head = call("plugin:http|fetch_send", {{"rid", rid->value}});
  ASSERT_TRUE(head && head->ok) << head->value;
  EXPECT_EQ(head->value["status"], 200);
  auto body = call("plugin:http|fetch_read_body", {{"rid", rid->value}});
  ASSERT_TRUE(body && body->ok) << body->value;
  // The body travels as base64 text inside the JSON answer: "pong" is cG9uZw== in the standard
  // alphabet.
  EXPECT_EQ(decode_base64(body->value.get<std::string>()).value(), "pong");
}

// Fetches to a server that never answers wait on the network pool: the stores, on the blocking pool,
// answer at once meanwhile, and the desktop's stop cancels the fetches instead of waiting out their
// ten-minute limit.
TEST_F(PluginServicesTest, FetchesThatNeverGetAnAnswerHoldUpNeitherStoresNorTheStop) {
  // Must live until the test ends. Were the listener closed early, connections would fail and the
  // sends would be answered before the stop.
  auto silent = platform::bind_loopback_listener();  // takes connections into its backlog, never answers
  ASSERT_TRUE(silent);
  auto address = platform::local_address(silent->get());
  ASSERT_TRUE(address);
  const json request = {{"request",
                         {{"method", "GET"},
                          {"url", "http://" + *address + "/never"},
                          {"headers", json::array()},
                          {"body", nullptr}}}};
  std::vector<std::future<Answer>> sends;
  for (int i = 0; i < 16; ++i) {
    auto rid = call("plugin:http|fetch", request);
    ASSERT_TRUE(rid && rid->ok) << rid->value;
    // Uses begin() and not call(), which would sit out its ten seconds on each of the 16 sends.
    auto send = begin("plugin:http|fetch_send", {{"rid", rid->value}});
    ASSERT_TRUE(send);
    sends.push_back(std::move(*send));
  }
  std::this_thread::sleep_for(300ms);  // every send has its thread, or waits for one

  const auto before = std::chrono::steady_clock::now();
  auto loaded = call("plugin:store|load", {{"path", "settings.json"}, {"autoSave", false}});
  // The limit is well under the ten seconds call() allows, so a store that is merely delayed
  // behind the fetches fails here too.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  ASSERT_TRUE(loaded && loaded->ok) << loaded->value;
  std::promise<void> ran;
  boost::asio::post(app_->blocking_pool(), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(2s), std::future_status::ready) << "the blocking pool is taken";
  // A zero wait only polls. Timeout means that the send is still pending, so the store really did
  // answer while all of them were outstanding.
  for (auto& send : sends) EXPECT_EQ(send.wait_for(0s), std::future_status::timeout);

  const auto stopping = std::chrono::steady_clock::now();
  // Has up to 30 seconds, yet must return within 10, which it can do only if the fetches are
  // cancelled and not waited for.
  const auto report = shutdown_desktop(states_->shutdown, 30s);
  EXPECT_TRUE(report.clean()) << report.unfinished.size();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s);
  for (auto& send : sends) {
    ASSERT_EQ(send.wait_for(5s), std::future_status::ready);
    // A cancelled fetch still gets an answer, an error, so the page's promise does not stay open.
    EXPECT_FALSE(send.get().ok);
  }
}

TEST_F(PluginServicesTest, ARelaunchIsRefusedWhileNoWindowCanExitAndOtherwiseAsksForTheExit) {
  // request_exit has not been set yet, which is how the service knows that no window is running.
  // The refusal must not leave relaunch_requested set.
  EXPECT_EQ(call("plugin:process|restart"), err("the window is not running"));
  EXPECT_FALSE(services_->relaunch_requested);
  int exits = 0;
  services_->request_exit = [&] { ++exits; };
  EXPECT_EQ(call("plugin:process|restart"), ok(nullptr));
  EXPECT_TRUE(services_->relaunch_requested);
  EXPECT_EQ(exits, 1);
}

TEST_F(PluginServicesTest, AWindowCloseIsRefusedWhileNoWindowRunsAndOtherwiseAsksThroughTheQuitGate) {
  EXPECT_EQ(call("plugin:window|close"), err("the window is not running"));
  int closes = 0;
  services_->request_close = [&] { ++closes; };
  EXPECT_EQ(call("plugin:window|close"), ok(nullptr));
  EXPECT_EQ(closes, 1);
  // Closing and restarting are separate requests: a close must not mark the desktop for a
  // relaunch.
  EXPECT_FALSE(services_->relaunch_requested);
}

}  // namespace
}  // namespace zentravo::shell
