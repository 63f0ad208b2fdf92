/*
 * Pins down how a terminal supervisor is told what to run and how its end of a socket becomes a
 * lease. The first tests take a launch description through JSON and URL-safe base64 and back, then
 * through validation. The later ones use a connected socket pair, with the test itself playing the
 * supervisor: it sends a READY line, the desktop's side accepts it as the lease, and a START line
 * goes back. No supervisor process is started. Refusals are told apart by their error text, so a
 * change of wording in the code under test fails here too.
 */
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

// A launch that passes validation, which the tests below alter. Its values exercise JSON escaping:
// a control character in the scope, quotes inside an argument, and an empty argument that must not
// be dropped. The escape \x01 ends before "user" only because "u" is not a hex digit; a letter
// from a to f there would be read as part of it.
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
  // Neither the two characters special to standard base64 nor its padding may appear.
  EXPECT_EQ(arg.find_first_of("+/="), std::string::npos);
  const auto back = decode_launch_argument(arg);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->terminal_id, launch.terminal_id);
  EXPECT_EQ(back->scope_id, launch.scope_id);
  EXPECT_EQ(back->args, launch.args);
  EXPECT_TRUE(validate_supervisor_launch(*back));
}

TEST(LaunchContract, ValidationLimits) {
  // A hundred of these make 300 bytes but only 100 characters, so the nonce case built from them
  // fails only if the limit of 200 counts bytes.
  const std::string three_byte = "\xe2\x82\xac";  // one character, three bytes
  std::string hundred_chars;
  for (int i = 0; i < 100; ++i) hundred_chars += three_byte;
  struct Case {
    const char* what;
    std::function<void(SupervisorLaunch&)> change;
    bool valid;
  };
  // Where both sides of a limit are listed, the last accepted and first refused sizes are
  // neighbours: 200 and 201 nonce bytes, 256 and 257 arguments. Strings holding a NUL are built
  // with an explicit length, since a plain literal would stop at the NUL and "a\0b" would become
  // the acceptable "a".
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
    // Each case starts from a fresh copy, so a refusal comes from its one change and not from an
    // earlier one.
    SupervisorLaunch launch = sample_launch();
    c.change(launch);
    const auto result = validate_supervisor_launch(launch);
    EXPECT_EQ(static_cast<bool>(result), c.valid) << c.what;
    if (!result) {
      // Every refusal carries the same text, so only the case name in the message tells which rule
      // was broken.
      EXPECT_EQ(result.error().text, "terminal supervisor launch contract was invalid") << c.what;
    }
  }
  EXPECT_FALSE(is_valid_nonce(""));
  EXPECT_FALSE(is_valid_nonce(std::string("a\0", 2)));
}

TEST(LaunchContract, DecodingRefusals) {
  const std::string json = write_supervisor_launch_json(sample_launch());
  // The unpadded form is the only one accepted, so the "=" that standard base64 would put here
  // makes the argument invalid.
  std::string padded = encode_base64_url("{}");  // "e30"
  padded += "=";
  std::string version300 = json;
  // Eleven is the length of the text "version":1 with its quotes, so only the number changes.
  version300.replace(version300.find("\"version\":1"), 11, "\"version\":300");
  std::string twice = json;
  // Position 1 is just after the opening brace. The result names "program" twice, which is
  // refused, whereas the unknown key below is passed over even with a nested value.
  twice.insert(1, "\"program\":\"/bin/true\",");
  std::string unknown = json;
  unknown.insert(1, "\"extra\":{\"a\":[1]},");
  struct Case {
    std::string arg;
    std::string error;  // empty: decodes
  };
  // In "e31" the last character stands for 53, binary 110101. Two decoded bytes need only 16 of
  // the 18 bits, so the low two must be zero, as they are in "e30". That one decodes to an empty
  // object and fails later, as malformed. After the JSON, whitespace is accepted but other text is
  // not.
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

// A connected pair of local stream sockets: the first reads, the second plays the supervisor.
std::pair<platform::UniqueFd, platform::UniqueFd> socket_pair() {
  // On failure both descriptors come back empty, which callers notice by asserting on the first.
  auto pair = platform::open_socket_pair();
  if (!pair) return {};
  return {std::move(pair->ours), std::move(pair->theirs)};
}

TEST(SupervisorLease, ReadsOneHandshakeLine) {
  struct Case {
    std::string sent;
    bool close_after;
    std::string line;  // when ok
    std::string error;
  };
  // The line ends at the first newline, which is dropped, while a carriage return before it is
  // kept. The limit of 512 leaves the newline out: 512 characters and a newline pass, 513 do not.
  // The byte \xff can never occur in UTF-8.
  const std::vector<Case> cases = {
      {"READY a b\nSTART", false, "READY a b", ""},
      {"START n\r\n", false, "START n\r", ""},
      {std::string(512, 'x') + "\n", false, std::string(512, 'x'), ""},
      {std::string(513, 'x') + "\n", false, "", "terminal supervisor handshake was incomplete or too large"},
      {"READY", true, "", "terminal supervisor handshake was incomplete or too large"},
      {"READY \xff\n", false, "", "terminal supervisor sent invalid text"},
  };
  for (const auto& c : cases) {
    auto [server, client] = socket_pair();
    ASSERT_TRUE(server);
    ASSERT_TRUE(platform::send_all(client.get(), c.sent));
    // Closing gives the reader an end of stream after the partial line. In the other cases the
    // peer stays open, so the reader has to return without waiting for an end.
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
  auto [server, client] = socket_pair();
  // The client stays open and silent, so without this timeout the read would never return.
  ASSERT_TRUE(platform::set_receive_timeout(server.get(), 50ms));
  const auto silent = read_supervisor_line(server.get());
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().text.rfind("could not read terminal supervisor handshake: ", 0), 0u)
      << silent.error().text;
}

constexpr const char* kTerminal = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The lease is a socket pair: the supervisor's end is named "fd:3" for the supervisor, and the desktop's
// end becomes the lease once the right READY line arrived on it.
TEST(SupervisorLease, TheReadyLineOnTheInheritedEndMakesTheLease) {
  auto listener = open_supervisor_listener(kTerminal, "run-7");
  ASSERT_TRUE(listener) << listener.error().text;
  EXPECT_EQ(listener->address, "fd:3");
  // The end is moved out because accepting closes whatever copy the listener still holds; left
  // there, the stream would end.
  platform::UniqueFd supervisor = std::move(listener->supervisor_end);
  // The line can be sent before anyone accepts, because it waits in the socket's buffer; one
  // thread can therefore play both sides.
  ASSERT_TRUE(platform::send_all(supervisor.get(), "READY run-7 " + std::string(kTerminal) + "\n"));

  auto lease = accept_supervisor_lease(*listener);
  ASSERT_TRUE(lease) << lease.error().text;
  EXPECT_FALSE(listener->desktop_end) << "the lease was left in the listener too";
  ASSERT_TRUE(authorize_provider_launch(lease->get(), "run-7"));
  // Bounds the read below, so a missing START line fails the test instead of hanging it.
  ASSERT_TRUE(platform::set_receive_timeout(supervisor.get(), 2s));
  const auto start = read_supervisor_line(supervisor.get());
  ASSERT_TRUE(start) << start.error().text;
  EXPECT_EQ(*start, "START run-7");
  // The lease waits without a timeout now: the terminal's life is not bounded.
  char byte = 0;
  EXPECT_EQ(platform::receive_now(lease->get(), &byte, 1).status, platform::ReceiveStatus::would_block);

  // A newline inside the nonce would split the START line in two, so it is refused.
  EXPECT_EQ(authorize_provider_launch(lease->get(), "bad\nnonce").error().text,
            "terminal supervisor nonce was invalid");
  release_supervisor_listener(*listener);
  EXPECT_FALSE(listener->supervisor_end);
  EXPECT_TRUE(listener->run_nonce.empty());
}

// The one peer there is decides the launch: no other can come, so whatever else it does ends the wait,
// at once when it says so and at the deadline when it says nothing.
TEST(SupervisorLease, AnythingButTheReadyLineEndsTheWait) {
  constexpr const char* kNotReady = "terminal supervisor did not become ready";
  const std::string ready = "READY run-9 " + std::string(kTerminal);
  struct Case {
    const char* what;
    std::string sent;
    bool close_after;
    std::string error;  // a prefix
  };
  // An end or silence before any byte counts as not ready, while after a partial line the line
  // reader's own error comes through. With CR LF the carriage return stays in the line, which then
  // no longer equals the expected one.
  const std::vector<Case> cases = {
      {"another nonce", "READY run-8 " + std::string(kTerminal) + "\n", false, kNotReady},
      {"another terminal", "READY run-9 someone-else\n", false, kNotReady},
      {"CR LF", ready + "\r\n", false, kNotReady},
      {"the supervisor ended without a word", "", true, kNotReady},
      {"nothing said in time", "", false, kNotReady},
      {"half a line, then the end", "READY", true,
       "terminal supervisor handshake was incomplete or too large"},
      {"half a line, then nothing", "READY", false, "could not read terminal supervisor handshake: "},
      {"invalid text", "READY \xff\n", false, "terminal supervisor sent invalid text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto listener = open_supervisor_listener(kTerminal, "run-9");
    ASSERT_TRUE(listener);
    platform::UniqueFd supervisor = std::move(listener->supervisor_end);
    ASSERT_TRUE(platform::send_all(supervisor.get(), c.sent));
    if (c.close_after) supervisor.reset();
    LeaseAcceptLimits limits;
    // Keeps the cases that wait out the deadline short.
    limits.ready_deadline = 300ms;
    const auto lease = accept_supervisor_lease(*listener, limits);
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error().text.rfind(c.error, 0), 0u) << lease.error().text;
  }

  // A listener whose supervisor never held its end (it failed to start) reads the end of the stream at
  // once: the wait lets go of this process's copy first.
  auto unstarted = open_supervisor_listener(kTerminal, "run-9");
  // Unlike in the loop, the supervisor's end is left in the listener.
  ASSERT_TRUE(unstarted);
  const auto started = std::chrono::steady_clock::now();
  const auto lease = accept_supervisor_lease(*unstarted);
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().text, kNotReady);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// A peer that trickles its line a byte at a time, each well within the receive timeout, still has only
// the deadline in all.
TEST(SupervisorLease, ATricklingPeerGetsTheDeadlineInAll) {
  auto listener = open_supervisor_listener(kTerminal, "run-3");
  ASSERT_TRUE(listener);
  platform::UniqueFd trickler = std::move(listener->supervisor_end);
  // One byte is there before the wait begins, so the deadline falls in the middle of a line and
  // gives the read error, not the "not ready" one.
  ASSERT_TRUE(platform::send_all(trickler.get(), "R"));
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    while (!stop && platform::send_all(trickler.get(), "x")) std::this_thread::sleep_for(50ms);
  });
  LeaseAcceptLimits limits;
  // At one byte per 50 ms only about six more arrive in this time, and never a newline, so neither
  // the line's end nor its size limit can end the wait.
  limits.ready_deadline = 300ms;
  const auto started = std::chrono::steady_clock::now();
  const auto lease = accept_supervisor_lease(*listener, limits);
  const auto took = std::chrono::steady_clock::now() - started;
  stop = true;
  // The thread must be joined before the assertion below, which returns from the test on failure;
  // destroying a thread that is still joinable ends the process.
  feeder.join();
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().text.rfind("could not read terminal supervisor handshake: ", 0), 0u)
      << lease.error().text;
  // 512 bytes at 50 ms would take over 25 s; only a bound on the whole line ends it sooner.
  EXPECT_LT(took, 10s);
}

}  // namespace
}  // namespace zentravo::terminals::supervisor_lease_test
