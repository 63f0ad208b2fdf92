#pragma once
// The desktop run through `zentravo-harness` with a data folder of its own, for the device-link tests:
// the folder's files are written before the start and read back after, and the link's status events are
// picked out of what the harness prints.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/harness_session.hpp"
#include "support/subprocess.hpp"

namespace zentravo::testing {

class DeviceLinkDesktop {
 public:
  using Json = nlohmann::json;
  using Environment = std::map<std::string, std::optional<std::string>>;

  // Starts the harness with `device-link.json` holding `settings`; true once it is ready. `extra`
  // adds to (or overrides) the environment every run gets.
  bool start(const std::string& settings, const Environment& extra = {}) {
    std::filesystem::create_directories(data_);
    std::ofstream(data_ / "device-link.json") << settings;
    Environment env = {
        {"XDG_CONFIG_HOME", root_.string()},
        {"COMPUTERNAME", "WORKSTATION"},
        {"ZENTRAVO_ENABLE_DESKTOP_TERMINALS", "0"},
    };
    for (const auto& [name, value] : extra) env[name] = value;
    harness_.emplace(ZENTRAVO_HARNESS_BIN, env);
    return harness_->started() &&
           harness_->wait_for([](const Json& line) { return line.contains("ready"); }).has_value();
  }
  bool started() const { return harness_.has_value(); }
  HarnessSession& harness() { return *harness_; }
  // The exit status (see `HarnessSession::finish`).
  int finish() { return harness_->finish(std::chrono::seconds(15)); }

  const std::filesystem::path& data() const { return data_; }
  std::string read_data_file(const std::string& name) const {
    std::ifstream in(data_ / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string settings_text() const { return read_data_file("device-link.json"); }

  // Every "device-link://status" payload printed so far, in order.
  std::vector<Json> status_events() const {
    std::vector<Json> out;
    for (const Json& line : harness_->lines()) {
      if (is_status(line)) out.push_back(line["payload"]);
    }
    return out;
  }
  // The first status payload that `match` accepts, among those printed after the first `skip`, waiting
  // up to `limit` for it.
  std::optional<Json> wait_status(const std::function<bool(const Json&)>& match, std::size_t skip = 0,
                                  std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::size_t seen = 0;
    auto line = harness_->wait_for(
        [&](const Json& l) { return is_status(l) && seen++ >= skip && match(l["payload"]); }, limit);
    if (!line) return std::nullopt;
    return (*line)["payload"];
  }
  std::optional<Json> wait_state(const std::string& state, std::size_t skip = 0) {
    return wait_status([&](const Json& s) { return s["state"] == state; }, skip);
  }

 private:
  static bool is_status(const Json& line) {
    return line.contains("event") && line["event"] == "device-link://status" && line.contains("payload");
  }

  TempDir dir_;
  std::filesystem::path root_{dir_.path()};
  std::filesystem::path data_ = root_ / "com.zentravo.desktop.beta";
  std::optional<HarnessSession> harness_;
};

}  // namespace zentravo::testing
