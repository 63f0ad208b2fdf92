#include "platform/desktop/window_size.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace zentravo::platform {
namespace {

struct Case {
  const char* name;
  int width;  // configured; 0 for none
  int height;
  std::optional<WindowSize> work_area;
  WindowSize expected;
};

class OpeningWindowSize : public ::testing::TestWithParam<Case> {};

TEST_P(OpeningWindowSize, IsTheConfiguredSizeInsideTheWorkAreaAndNeverBelowTheMinimum) {
  const Case& c = GetParam();
  WindowConfig config;
  config.width = c.width;
  config.height = c.height;
  config.min_width = 960;
  config.min_height = 640;
  EXPECT_EQ(opening_window_size(config, c.work_area), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Screens, OpeningWindowSize,
    ::testing::Values(Case{"LargeScreen", 1280, 820, WindowSize{1920, 1053}, {1280, 820}},
                      Case{"ShortScreen", 1280, 820, WindowSize{1280, 800}, {1280, 800}},
                      Case{"PanelTakesItsShare", 1280, 820, WindowSize{1366, 741}, {1280, 741}},
                      Case{"NarrowScreen", 1280, 820, WindowSize{1100, 900}, {1100, 820}},
                      Case{"SmallerThanTheMinimum", 1280, 820, WindowSize{800, 600}, {960, 640}},
                      Case{"UnknownMonitor", 1280, 820, std::nullopt, {1280, 820}},
                      Case{"EmptyWorkArea", 1280, 820, WindowSize{0, 0}, {1280, 820}},
                      Case{"NoConfiguredSize", 0, 0, WindowSize{1280, 800}, {1280, 800}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentravo::platform
