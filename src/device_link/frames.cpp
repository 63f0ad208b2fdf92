#include "device_link/frames.hpp"

namespace zentravo::device_link {

std::string_view device_platform_text(DevicePlatform platform) {
  switch (platform) {
    case DevicePlatform::Macos:
      return "macos";
    case DevicePlatform::Windows:
      return "windows";
    case DevicePlatform::Linux:
      return "linux";
  }
  return "linux";
}

std::string_view app_line_text(AppLine line) {
  return line == AppLine::Beta ? "beta" : "stable";
}

}  // namespace zentravo::device_link
