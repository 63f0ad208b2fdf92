#include "terminals/supervisor/supervisor_lease.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "platform/os/socket.hpp"
#include "terminals/supervisor/launch_contract.hpp"

namespace zentravo::terminals::supervisor_lease_test {
namespace {

using namespace std::chrono_literals;

SupervisorLaunch sample_launch() {
  SupervisorLaunch launch;
  launch.terminal_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  launch.scope_id = "https://example.test\x01user";
  launch.run_nonce = "nonce-1";
  launch.program = "/bin/sh";
  launch.args = {"-c", "echo \"hi\"", ""};
  return launch;
}

TEST(LaunchContract, RoundTripsThroughTheUrlSafeArgument) {
  const SupervisorLaunch launch = sample_launch();
  EXPECT_EQ(
      write_supervisor_launch_json(launch),
      "{\"version\":1,\"terminal_id\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"scope_id\":\"https://"
      "example.test\\u0001user\",\"run_nonce\":\"nonce-1\",\"program\":\"/bin/sh\",\"args\":[\"-c\",\"echo "
      "\\\"hi\\\"\",\"\"]}");
  const std::string arg = encode_launch_argument(launch);
  EXPECT_EQ(arg.find_first_of("+/="), std::string::npos);
  const auto back = decode_launch_argument(arg);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->terminal_id, launch.terminal_id);
  EXPECT_EQ(back->scope_id, launch.scope_id);
  EXPECT_EQ(back->args, launch.args);
  EXPECT_TRUE(validate_supervisor_launch(*back));
}

TEST(LaunchContract, ValidationLimits) {
  const std::string three_byte = "\xe2\x82\xac";  // one character, three bytes
  std::string hundred_chars;
  for (int i = 0; i < 100; ++i) hundred_chars += three_byte;
  struct Case {
    const char* what;
    std::function<void(SupervisorLaunch&)> change;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"as given", [](SupervisorLaunch&) {}, true},
      {"version 2", [](SupervisorLaunch& l) { l.version = 2; }, false},
      {"terminal id not a uuid", [](SupervisorLaunch& l) { l.terminal_id = "terminal-1"; }, false},
      {"uuid without hyphens",
       [](SupervisorLaunch& l) { l.terminal_id = "0f8fad5bd9cb469fa16570867728950e"; }, true},
      {"empty scope", [](SupervisorLaunch& l) { l.scope_id.clear(); }, false},
      {"scope of 1025 bytes", [](SupervisorLaunch& l) { l.scope_id.assign(1025, 's'); }, false},
      {"nonce of 200 bytes", [](SupervisorLaunch& l) { l.run_nonce.assign(200, 'n'); }, true},
      {"nonce of 201 bytes", [](SupervisorLaunch& l) { l.run_nonce.assign(201, 'n'); }, false},
      {"nonce of 100 three-byte characters", [&](SupervisorLaunch& l) { l.run_nonce = hundred_chars; },
       false},
      {"nonce with CR", [](SupervisorLaunch& l) { l.run_nonce = "a\rb"; }, false},
      {"empty program", [](SupervisorLaunch& l) { l.program.clear(); }, false},
      {"program with NUL", [](SupervisorLaunch& l) { l.program = std::string("a\0b", 3); }, false},
      {"256 args", [](SupervisorLaunch& l) { l.args.assign(256, "x"); }, true},
      {"257 args", [](SupervisorLaunch& l) { l.args.assign(257, "x"); }, false},
      {"arg of 16385 bytes", [](SupervisorLaunch& l) { l.args = {std::string(16385, 'a')}; }, false},
      {"arg with NUL", [](SupervisorLaunch& l) { l.args = {std::string("\0", 1)}; }, false},
  };
  for (const auto& c : cases) {
    SupervisorLaunch launch = sample_launch();
    c.change(launch);
    const auto result = validate_supervisor_launch(launch);
    EXPECT_EQ(static_cast<bool>(result), c.valid) << c.what;
    if (!result) {
      EXPECT_EQ(result.error().text, "terminal supervisor launch contract was invalid") << c.what;
    }
  }
  EXPECT_FALSE(is_valid_nonce(""));
  EXPECT_FALSE(is_valid_nonce(std::string("a\0", 2)));
}

TEST(LaunchContract, DecodingRefusals) {
  const std::string json = write_supervisor_launch_json(sample_launch());
  std::string padded = encode_base64_url("{}");  // "e30"
  padded += "=";
  std::string version300 = json;
  version300.replace(version300.find("\"version\":1"), 11, "\"version\":300");
  std::string twice = json;
  twice.insert(1, "\"program\":\"/bin/true\",");
  std::string unknown = json;
  unknown.insert(1, "\"extra\":{\"a\":[1]},");
  struct Case {
    std::string arg;
    std::string error;  // empty: decodes
  };
  const std::vector<Case> cases = {
      {padded, "terminal supervisor launch was not valid base64"},
      {"e3+0", "terminal supervisor launch was not valid base64"},  // standard alphabet
      {"e31", "terminal supervisor launch was not valid base64"},   // non-zero trailing bits
      {encode_base64_url(std::string(65537, ' ')), "terminal supervisor launch exceeded its limit"},
      {"e30", "terminal supervisor launch was malformed"},
      {encode_base64_url(version300), "terminal supervisor launch was malformed"},
      {encode_base64_url(twice), "terminal supervisor launch was malformed"},
      {encode_base64_url(json + " x"), "terminal supervisor launch was malformed"},
      {encode_base64_url(json + " \n"), ""},
      {encode_base64_url(unknown), ""},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_launch_argument(c.arg);
    if (c.error.empty()) {
      EXPECT_TRUE(decoded) << c.arg << ": " << decoded.error().text;
    } else {
      ASSERT_FALSE(decoded) << c.arg;
      EXPECT_EQ(decoded.error().text, c.error);
    }
  }
}

// A loopback client that connects to the listener and writes `bytes`, optionally then holding the
// connection open until the returned socket is dropped.
platform::UniqueFd connect_and_send(const std::string& address, const std::string& bytes) {
  auto parsed = platform::parse_socket_address(address);
  auto fd = platform::connect_with_timeout(*parsed, 2s);
  if (!fd) return {};
  (void)platform::send_all(fd->get(), bytes);
  return std::move(*fd);
}

// A connected pair over loopback: the first is the accepted end.
std::pair<platform::UniqueFd, platform::UniqueFd> loopback_pair() {
  auto listener = bind_supervisor_listener("t", "n");
  auto client = connect_and_send(listener->address, "");
  for (int i = 0; i < 200; ++i) {
    auto accepted = platform::try_accept(listener->listener.get());
    if (accepted && accepted->has_value()) return {std::move((*accepted)->connection), std::move(client)};
    std::this_thread::sleep_for(5ms);
  }
  return {};
}

TEST(SupervisorLease, ReadsOneHandshakeLine) {
  struct Case {
    std::string sent;
    bool close_after;
    std::string line;  // when ok
    std::string error;
  };
  const std::vector<Case> cases = {
      {"READY a b\nSTART", false, "READY a b", ""},
      {"START n\r\n", false, "START n\r", ""},
      {std::string(512, 'x') + "\n", false, std::string(512, 'x'), ""},
      {std::string(513, 'x') + "\n", false, "", "terminal supervisor handshake was incomplete or too large"},
      {"READY", true, "", "terminal supervisor handshake was incomplete or too large"},
      {"READY \xff\n", false, "", "terminal supervisor sent invalid text"},
  };
  for (const auto& c : cases) {
    auto [server, client] = loopback_pair();
    ASSERT_TRUE(server);
    ASSERT_TRUE(platform::send_all(client.get(), c.sent));
    if (c.close_after) client.reset();
    const auto line = read_supervisor_line(server.get());
    if (c.error.empty()) {
      ASSERT_TRUE(line) << line.error().text;
      EXPECT_EQ(*line, c.line);
    } else {
      ASSERT_FALSE(line);
      EXPECT_EQ(line.error().text, c.error);
    }
  }
  // A peer that says nothing runs into the receive timeout.
  auto [server, client] = loopback_pair();
  ASSERT_TRUE(platform::set_receive_timeout(server.get(), 50ms));
  const auto silent = read_supervisor_line(server.get());
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().text.rfind("could not read terminal supervisor handshake: ", 0), 0u)
      << silent.error().text;
}

TEST(SupervisorLease, KeepsTheFirstMatchingReadyAndDropsTheOthers) {
  auto listener = bind_supervisor_listener("0f8fad5b-d9cb-469f-a165-70867728950e", "run-7");
  ASSERT_TRUE(listener) << listener.error().text;
  auto wrong_nonce =
      connect_and_send(listener->address, "READY run-8 0f8fad5b-d9cb-469f-a165-70867728950e\n");
  auto wrong_crlf =
      connect_and_send(listener->address, "READY run-7 0f8fad5b-d9cb-469f-a165-70867728950e\r\n");
  auto right = connect_and_send(listener->address, "READY run-7 0f8fad5b-d9cb-469f-a165-70867728950e\n");
  auto later = connect_and_send(listener->address, "READY run-7 0f8fad5b-d9cb-469f-a165-70867728950e\n");

  auto lease = accept_supervisor_lease(*listener);
  ASSERT_TRUE(lease) << lease.error().text;
  ASSERT_TRUE(authorize_provider_launch(lease->get(), "run-7"));

  // The dropped peers see the end of the stream; the accepted one reads its START line.
  char byte = 0;
  ASSERT_TRUE(platform::set_receive_timeout(wrong_nonce.get(), 2s));
  EXPECT_EQ(platform::receive_some(wrong_nonce.get(), &byte, 1).status,
            platform::ReceiveStatus::end_of_stream);
  ASSERT_TRUE(platform::set_receive_timeout(right.get(), 2s));
  const auto start = read_supervisor_line(right.get());
  ASSERT_TRUE(start) << start.error().text;
  EXPECT_EQ(*start, "START run-7");

  EXPECT_EQ(authorize_provider_launch(lease->get(), "bad\nnonce").error().text,
            "terminal supervisor nonce was invalid");
  release_supervisor_listener(*listener);
  EXPECT_FALSE(listener->listener);
  EXPECT_TRUE(listener->run_nonce.empty());
}

TEST(SupervisorLease, GivesUpWhenNoPeerBecomesReady) {
  auto listener = bind_supervisor_listener("0f8fad5b-d9cb-469f-a165-70867728950e", "run-9");
  ASSERT_TRUE(listener);
  auto stranger = connect_and_send(listener->address, "READY run-9 someone-else\n");
  LeaseAcceptLimits limits;
  limits.ready_deadline = 300ms;
  const auto started = std::chrono::steady_clock::now();
  const auto lease = accept_supervisor_lease(*listener, limits);
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().text, "terminal supervisor did not become ready");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  // A peer that connects but never finishes its line ends the wait with the read's error.
  auto mute = connect_and_send(listener->address, "READY");
  limits.line_timeout = 100ms;
  limits.ready_deadline = 5s;
  const auto stalled = accept_supervisor_lease(*listener, limits);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().text.rfind("could not read terminal supervisor handshake: ", 0), 0u)
      << stalled.error().text;
}

// A peer that trickles its line a byte at a time, each well within the receive timeout, still has only
// the line's time in all.
TEST(SupervisorLease, ATricklingPeerGetsOneLineTimeoutInAll) {
  auto listener = bind_supervisor_listener("0f8fad5b-d9cb-469f-a165-70867728950e", "run-3");
  ASSERT_TRUE(listener);
  auto trickler = connect_and_send(listener->address, "R");
  ASSERT_TRUE(trickler);
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    while (!stop && platform::send_all(trickler.get(), "x")) std::this_thread::sleep_for(50ms);
  });
  LeaseAcceptLimits limits;
  limits.line_timeout = 300ms;
  limits.ready_deadline = 60s;
  const auto started = std::chrono::steady_clock::now();
  const auto lease = accept_supervisor_lease(*listener, limits);
  const auto took = std::chrono::steady_clock::now() - started;
  stop = true;
  feeder.join();
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().text.rfind("could not read terminal supervisor handshake: ", 0), 0u)
      << lease.error().text;
  // 512 bytes at 50 ms would take over 25 s; only a bound on the whole line ends it sooner.
  EXPECT_LT(took, 10s);
}

}  // namespace
}  // namespace zentravo::terminals::supervisor_lease_test
