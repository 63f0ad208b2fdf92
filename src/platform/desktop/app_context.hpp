#pragma once
// What the web-view host needs to build the application: identity, the one main window, the page's
// content-security policy and the plug-in settings. Built once, read-only afterwards.
#include <array>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zentravo::platform {

class CommandAccess;

struct WindowConfig {
  std::string label;  // "main"
  std::string url;    // inside the application's own scheme, e.g. "index.html"
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool file_drops = true;
  bool zoom_hotkeys = false;
  bool centered = true;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct AppContext {
  std::string identifier;
  std::string product_name;  // empty when the configuration has none
  std::string version;       // empty when the configuration has none
  WindowConfig main_window;
  // One line; the host adds a fresh nonce to "script-src" per page load (never to "style-src": a nonce
  // there would make the web view ignore 'unsafe-inline' and refuse the styles injected at run time).
  std::string content_security_policy;
  std::vector<std::string> script_hashes;  // "'sha256-…'" sources of the host's own injected scripts
  std::string dev_url;
  std::string dist_dir;
  std::vector<std::string> icon_files;
  nlohmann::ordered_json plugin_settings;  // plug-in name -> settings object
  PackageInfo package;
  std::array<unsigned char, 32 * 32 * 4> window_icon_rgba{};
  std::shared_ptr<const CommandAccess> access_control;
  // The program file as it was when the desktop started: an update replaces this file, and a restart
  // runs it. Read once at start-up, since afterwards /proc/self/exe names the replaced, deleted file.
  // Empty where no program file belongs to the application (tests that build one without it).
  std::string executable_path;
};

}  // namespace zentravo::platform
