#pragma once
// `zentravo-stand-in-backend` run for a test on a free loopback port, with the lines it prints collected,
// and plain JSON calls to it (its API and its control requests) through the desktop's own HTTP client.
// Ended with SIGTERM when the object goes.
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/desktop/http_client.hpp"
#include "support/harness_session.hpp"

namespace zentravo::testing {

struct StandInReply {
  long status = 0;  // 0 when no answer came
  nlohmann::json body;
  std::string error;  // the client's text when no answer came
};

class StandInProgram {
 public:
  using Json = nlohmann::json;

  // On `port`, a free one when 0; `started()` is false when the port could not be had.
  explicit StandInProgram(unsigned port = 0)
      : process_(ZENTRAVO_STAND_IN_BIN, {}, {"--port", std::to_string(port)}) {
    auto first = process_.wait_for([](const Json& line) { return line.contains("port"); });
    if (first) port_ = (*first)["port"].get<unsigned>();
  }
  StandInProgram(const StandInProgram&) = delete;
  StandInProgram& operator=(const StandInProgram&) = delete;
  ~StandInProgram() {
    process_.send_signal(SIGTERM);
    process_.finish(std::chrono::seconds(5));
  }

  bool started() const { return port_ != 0; }
  unsigned port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  HarnessSession& process() { return process_; }

  // `body` is sent as JSON when given; `token` as a bearer token when not empty.
  StandInReply call(const std::string& method, const std::string& path, const std::optional<Json>& body = {},
                    const std::string& token = "",
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    auto client = platform::HttpClient::create({"stand-in test", limit});
    if (!client) return {0, {}, client.error().text};
    std::vector<platform::HttpHeader> headers = {{"Content-Type", "application/json"}};
    if (!token.empty()) headers.push_back({"Authorization", "Bearer " + token, true});
    const std::string text = body ? body->dump() : std::string();
    auto reply = client->send(method, origin() + path, headers,
                              body ? std::optional<std::string_view>(text) : std::nullopt);
    if (!reply) return {0, {}, reply.error().text};
    return {reply->status, Json::parse(reply->body, nullptr, false), {}};
  }

  // Signs `email` in with the code the control requests tell; the grant, or null.
  Json sign_in(const std::string& email) {
    if (call("POST", "/api/auth/otp/request", Json{{"email", email}, {"flow", "mobile"}}).status != 200) {
      return nullptr;
    }
    const StandInReply issued = call("GET", "/__stand-in/codes?email=" + email);
    if (issued.status != 200) return nullptr;
    const StandInReply grant =
        call("POST", "/api/auth/otp/verify", Json{{"email", email}, {"code", issued.body["code"]}});
    return grant.status == 200 ? grant.body : Json(nullptr);
  }

  // The code of the first "code for {email}: {code}" line printed, waiting for one to appear; empty when
  // none did.
  std::string printed_code(const std::string& email) {
    const std::string prefix = "code for " + email + ": ";
    auto line = process_.wait_for_text([&](const std::string& l) { return l.starts_with(prefix); },
                                       std::chrono::seconds(5));
    return line ? line->substr(prefix.size()) : std::string();
  }

 private:
  HarnessSession process_;
  unsigned port_ = 0;
};

}  // namespace zentravo::testing
