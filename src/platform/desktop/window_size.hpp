#pragma once
// The size the application's window opens at: the configured size, but no larger than the monitor's
// work area, so that a small screen shows the whole window (its last terminal row, its status line);
// never below the window's minimum, which the window could not be made smaller than anyway.
#include <algorithm>
#include <optional>

#include "platform/desktop/app_context.hpp"

namespace zentravo::platform {

struct WindowSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

inline constexpr WindowSize kFallbackWindowSize{1280, 820};

// `work_area` is none when the monitor is unknown; the configured size is then used as it is.
inline WindowSize opening_window_size(const WindowConfig& config, std::optional<WindowSize> work_area) {
  WindowSize size{config.width > 0 ? config.width : kFallbackWindowSize.width,
                  config.height > 0 ? config.height : kFallbackWindowSize.height};
  if (work_area && work_area->width > 0 && work_area->height > 0) {
    size.width = std::min(size.width, work_area->width);
    size.height = std::min(size.height, work_area->height);
  }
  size.width = std::max(size.width, config.min_width);
  size.height = std::max(size.height, config.min_height);
  return size;
}

}  // namespace zentravo::platform
