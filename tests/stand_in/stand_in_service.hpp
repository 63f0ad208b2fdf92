#pragma once
// The stand-in backend: the sign-in, session, workspace and device requests that the front end and the
// device link make, with every account, code, session, workspace and device held in memory, served on
// the loopback server of `support/stand_in_link_backend.hpp`. A person signs in with the code it prints;
// a test reads the code, injects failures and drives the link through the control requests under
// `kControlPrefix`, which no real route uses (tests/README.md lists them).
//
// Thread affinity: the service's state is touched only on the server's own thread (every request, upgrade
// and frame is handled there), so it has no lock; construct, `start` and destroy it on one other thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/stand_in_link_backend.hpp"

namespace zentravo::stand_in {

inline constexpr std::string_view kControlPrefix = "/__stand-in/";

struct ServiceOptions {
  std::uint16_t port = 3000;  // 0: a free port
  // The account a browser sign-in ends in: the stand-in asks no real provider.
  std::string browser_user_email = "google-user@example.com";
};

class StandInService {
 public:
  using Print = std::function<void(const std::string& line)>;
  using HttpAnswer = testing::HttpAnswer;
  using RecordedRequest = testing::RecordedRequest;

  // Listens on 127.0.0.1 (and ::1 where the machine has it); throws when the port cannot be bound. Every
  // request is answered 404 until `start`.
  StandInService(ServiceOptions options, Print print);
  StandInService(const StandInService&) = delete;
  StandInService& operator=(const StandInService&) = delete;
  ~StandInService();

  std::uint16_t port() const { return server_->port(); }
  // Serves the API from now on; `print` gets each line meant for the person running the program.
  void start();

 private:
  struct Call;
  using Handler = HttpAnswer (StandInService::*)(const Call&);
  struct Route {
    std::string_view method;
    std::string_view pattern;  // segments separated by "/"; "*" takes any one segment
    Handler handler;
    bool signed_in;  // answered 401 without a live access token
  };

  struct User {
    std::string id;
    std::string email;
    std::string name;
    nlohmann::json jams = nlohmann::json::array();
  };
  struct Session {
    std::string email;
    std::uint64_t expires_at = 0;
  };
  struct IssuedCode {
    std::string code;
    std::uint64_t expires_at = 0;
  };
  struct Device {
    std::string id;
    std::string user_id;
    std::string installation_id;
    std::string name;
    std::string platform;
    std::string app_line;
    std::string app_version;
    bool remote_control = false;
    testing::LinkPeer* link = nullptr;  // the newest connection; owned by the server
    bool welcomed = false;              // that connection said hello and was welcomed
    std::uint64_t last_seen_at = 0;
  };
  struct Fault {
    std::string method;
    std::string path;  // ending in "/*": any rest
    unsigned remaining = 1;
    unsigned status = 500;
    bool hang = false;
    std::string error = "stand-in fault";
  };
  // One request of the API as it arrived, for tests that measure when a request reached the backend.
  struct Arrival {
    std::string method;
    std::string path;
    std::uint64_t at = 0;  // Unix ms
  };

  HttpAnswer answer(const RecordedRequest& request);
  testing::UpgradeAnswer answer_upgrade(const RecordedRequest& request);
  void link_opened(testing::LinkPeer& peer);
  void link_frame(testing::LinkPeer& peer, const testing::LinkFrame& frame);
  std::optional<Fault> take_fault(std::string_view method, std::string_view path);

  // The user whose live access token the request carries, if any.
  User* signed_in_user(const RecordedRequest& request);
  User& user_for(const std::string& email);
  nlohmann::json session_user(const User& user, std::uint64_t expires_at) const;
  nlohmann::json grant_for(const std::string& email);
  nlohmann::json device_json(const Device& device) const;
  Device* device_of(const std::string& user_id, const std::string& device_id);
  nlohmann::json seeded_jams();
  static const nlohmann::json* find_jam(const User& user, std::string_view id);
  // The seeded jam a workspace route names, or null with `refusal` set.
  const nlohmann::json* workspace_of(const Call& call, HttpAnswer& refusal);
  bool online(const Device& device) const;

  HttpAnswer request_code(const Call& call);
  HttpAnswer verify_code(const Call& call);
  HttpAnswer start_browser_sign_in(const Call& call);
  HttpAnswer exchange_code(const Call& call);
  HttpAnswer read_session(const Call& call);
  HttpAnswer refresh(const Call& call);
  HttpAnswer sign_out(const Call& call);
  HttpAnswer list_jams(const Call& call);
  HttpAnswer workspaces_flag(const Call& call);
  HttpAnswer jam(const Call& call);
  HttpAnswer workspace_shell(const Call& call);
  HttpAnswer rooms(const Call& call);
  HttpAnswer register_device(const Call& call);
  HttpAnswer list_devices(const Call& call);
  HttpAnswer rename_device(const Call& call);
  HttpAnswer link_without_upgrade(const Call& call);

  HttpAnswer control_code(const Call& call);
  HttpAnswer control_add_fault(const Call& call);
  HttpAnswer control_clear_faults(const Call& call);
  HttpAnswer control_frames(const Call& call);
  HttpAnswer control_close_links(const Call& call);
  HttpAnswer control_seed_workspaces(const Call& call);
  HttpAnswer control_expire_sessions(const Call& call);
  HttpAnswer control_adopt_session(const Call& call);
  HttpAnswer control_arrivals(const Call& call);

  static const std::vector<Route>& routes();

  ServiceOptions options_;
  Print print_;
  std::map<std::string, User> users_;            // by e-mail, lower-cased
  std::map<std::string, IssuedCode> codes_;      // the last code issued, by e-mail
  std::map<std::string, std::string> exchange_;  // browser sign-in code -> e-mail, used once
  std::map<std::string, Session> sessions_;      // by access token
  std::map<std::string, Device> devices_;        // by device id
  std::vector<std::pair<testing::LinkPeer*, std::string>> links_;  // every connection and its device id
  std::vector<Fault> faults_;
  std::vector<Arrival> arrivals_;  // the newest `kArrivalLimit`
  unsigned next_user_ = 1;
  unsigned next_jam_ = 1;
  unsigned next_device_ = 1;
  // Last: stopped before the state above goes, since its thread reaches the state.
  std::unique_ptr<testing::StandInLinkBackend> server_;
};

}  // namespace zentravo::stand_in
