// The real desktop window on screens of a laptop's sizes: it opens no larger than the screen, so its
// whole page (the terminal's last row, the sidebar's status) is on it, and at its own size on a larger one.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "e2e/journey_window.hpp"
#include "support/xvfb_display.hpp"

namespace zentravo::window_size_journey_test {
namespace {

using nlohmann::json;

struct Screen {
  const char* name;
  const char* screen;  // Xvfb's screen
  int width;           // the page's size in the window
  int height;
};

void PrintTo(const Screen& screen, std::ostream* os) {
  *os << screen.name;
}

class WindowSizeJourney : public testing::JourneyWindow, public ::testing::WithParamInterface<Screen> {
 protected:
  void SetUp() override {
    display_ = std::make_unique<XvfbDisplay>(GetParam().screen);
    ASSERT_EQ(display_->error(), "");
    ASSERT_NO_FATAL_FAILURE(prepare());
    if (IsSkipped()) return;
    env_["DISPLAY"] = display_->name();
    ASSERT_NO_FATAL_FAILURE(start_driver());
  }

  void TearDown() override {
    testing::JourneyWindow::TearDown();
    display_.reset();
  }

  std::unique_ptr<XvfbDisplay> display_;
};

TEST_P(WindowSizeJourney, TheWindowOpensInsideTheScreen) {
  ASSERT_NO_FATAL_FAILURE(open_window("login-screen"));
  // No window manager draws a frame under Xvfb: the page fills the whole window.
  const testing::WebDriverReply page = driver_->send(
      "POST", "/session/" + session_ + "/execute/sync",
      json{{"script", "return [innerWidth * devicePixelRatio, innerHeight * devicePixelRatio];"},
           {"args", json::array()}},
      std::chrono::seconds(10));
  ASSERT_EQ(page.status, 200) << page.failure << page.value.dump();
  EXPECT_EQ(page.value, (json{GetParam().width, GetParam().height}));
}

INSTANTIATE_TEST_SUITE_P(Screens, WindowSizeJourney,
                         ::testing::Values(Screen{"Laptop1280x800", "1280x800x24", 1280, 800},
                                           Screen{"Laptop1366x768", "1366x768x24", 1280, 768},
                                           Screen{"Desk1920x1080", "1920x1080x24", 1280, 820}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentravo::window_size_journey_test
