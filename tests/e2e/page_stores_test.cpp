// Page script in the real window reaches only the page's own store files: the desktop's files in the same
// data folder stay as they were, and the next start with terminals on still succeeds.
#include <optional>
#include <string>

#include "journey_window.hpp"

namespace zentravo::testing::page_stores_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Loads the store `path` and, should that ever be allowed, writes into it and saves it at once.
constexpr const char* kWriteStoreScript = R"JS(
const [path, done] = arguments;
const ipc = window.__ZENTRAVO_IPC__;
(async () => {
  const rid = await ipc.invoke('plugin:store|load', { path, autoSave: false });
  await ipc.invoke('plugin:store|set', { rid, key: 'terminals', value: 'overwritten by the page' });
  await ipc.invoke('plugin:store|save', { rid });
  return { ok: rid };
})().then(done, (e) => done({ err: String(e) }));
)JS";

class PageStores : public JourneyWindow {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(prepare());
    if (IsSkipped()) return;
    env_["ZENTRAVO_ENABLE_DESKTOP_TERMINALS"] = "1";
    ASSERT_NO_FATAL_FAILURE(start_driver());
  }

  std::optional<std::string> contents(const char* name) const {
    const auto path = data_folder() / name;
    if (!std::filesystem::exists(path)) return std::nullopt;
    return read_text(path);
  }

  json write_store(const char* name) {
    const WebDriverReply reply = driver_->send("POST", "/session/" + session_ + "/execute/async",
                                               json{{"script", kWriteStoreScript}, {"args", {name}}}, 60s);
    EXPECT_EQ(reply.status, 200) << reply.failure << reply.value.dump();
    return reply.value;
  }
};

TEST_F(PageStores, TheDesktopsOwnFilesAreNoStoreOfThePage) {
  ASSERT_NO_FATAL_FAILURE(open_window("login-screen"));
  ASSERT_TRUE(eventually([&] { return contents("terminals.json").has_value(); }, 10s));

  for (const char* name : {"terminals.json", "device-link.json", "installation-id", "terminal-device-id"}) {
    const std::optional<std::string> before = contents(name);
    EXPECT_EQ(write_store(name), (json{{"err", std::string("\"") + name +
                                                   "\" is not one of the page's stores (settings.json, "
                                                   "auth.json, updates.json)"}}));
    EXPECT_EQ(contents(name), before) << name;
  }
  // The page's own stores still work beside the refusals.
  EXPECT_TRUE(write_store("settings.json").contains("ok"));

  // The next start with terminals on reads terminals.json again and completes its setup.
  ASSERT_NO_FATAL_FAILURE(close_window());
  ASSERT_NO_FATAL_FAILURE(open_window("login-screen"));
  EXPECT_EQ(invoke("terminal_runtime_enabled", json::object()), (json{{"ok", true}}));
  ASSERT_NO_FATAL_FAILURE(close_window());
}

}  // namespace
}  // namespace zentravo::testing::page_stores_test
