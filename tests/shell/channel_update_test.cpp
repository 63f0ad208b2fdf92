/*
 * Tests channel updates from the endpoint, version and date helpers up to the check_channel_update
 * and install_channel_update commands. The helper tests are plain tables and need no server. The
 * command tests share a fixture whose app reaches a local TLS server under the download host's
 * name: offer() places a signed feed there, and run() dispatches a command and blocks until it
 * answers. Routes must therefore be set before run() is called. What a command did besides
 * answering is read from the recorded events, the server's request list and the program file.
 */
#include "shell/channel_update.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "platform/os/host.hpp"
#include "shell/app_config.hpp"
#include "shell/dispatcher.hpp"
#include "support/minisign_signer.hpp"
#include "support/stand_in_link_backend.hpp"
#include "support/subprocess.hpp"
#include "support/test_network.hpp"

namespace zentravo::shell {
namespace {

using namespace std::chrono_literals;
using testing::HttpAnswer;

// Trailing slashes of the base are dropped, scheme and host are lowercased, and :443 disappears
// while :8443 stays. A path in the base is kept in front of /update. Channel names of lowercase
// letters, digits and hyphens pass up to 40 characters; 41, an empty name, capitals, underscores,
// dots and non-ASCII bytes are refused. A well-formed base is still refused unless it is https on
// an admitted host.
TEST(ChannelUpdate, ChecksTheChannelAndTheDownloadBase) {
  // The double-brace placeholders stay unfilled in the endpoint. The first 12 characters are
  // "/update/beta", so tail.substr(12) is the part from "/{{target}}" on, which the rows for other
  // channels reuse.
  const std::string tail = "/update/beta/{{target}}/{{arch}}/{{current_version}}";
  struct Case {
    std::string base;
    std::string channel;
    std::string outcome;  // the endpoint, or the error's text (or its start, ending in ": ")
  } cases[] = {
      {"https://downloads.zentravo.com", "beta", "https://downloads.zentravo.com" + tail},
      {"https://downloads.zentravo.com/", "beta", "https://downloads.zentravo.com" + tail},
      {"https://downloads.zentravo.com///", "beta", "https://downloads.zentravo.com" + tail},
      {"https://zentravo.com/releases/", "dev-2",
       "https://zentravo.com/releases/update/dev-2" + tail.substr(12)},
      {"HTTPS://Downloads.Zentravo.COM:443", "beta", "https://downloads.zentravo.com" + tail},
      {"https://downloads.zentravo.com:8443", "beta", "https://downloads.zentravo.com:8443" + tail},
      {"https://downloads.zentravo.com", std::string(40, 'a'),
       "https://downloads.zentravo.com/update/" + std::string(40, 'a') + tail.substr(12)},
      // The channel is checked first, whatever the base.
      {"not a url", "Beta", "invalid channel name: Beta"},
      {"https://downloads.zentravo.com", "dev_2", "invalid channel name: dev_2"},
      {"https://downloads.zentravo.com", "", "invalid channel name: "},
      {"https://downloads.zentravo.com", std::string(41, 'a'),
       "invalid channel name: " + std::string(41, 'a')},
      {"https://downloads.zentravo.com", "b\xC3\xAAta", "invalid channel name: b\xC3\xAAta"},
      {"https://downloads.zentravo.com", "rc.1", "invalid channel name: rc.1"},
      {"not a url", "beta", "invalid download base: "},
      {"", "beta", "invalid download base: "},
      {"https:///update", "beta", "download base has no host"},
      {"mailto:ops@zentravo.com", "beta", "download base has no host"},
      {"http://downloads.zentravo.com", "beta", "download base not allowed: http://downloads.zentravo.com"},
      {"https://preview.vercel.app", "beta", "download base not allowed: https://preview.vercel.app"},
      {"https://evilzentravo.com", "beta", "download base not allowed: https://evilzentravo.com"},
      {"https://zentravo.com.evil.test", "beta", "download base not allowed: https://zentravo.com.evil.test"},
      {"https://127.0.0.1", "beta", "download base not allowed: https://127.0.0.1"},
      {"http://localhost:1420", "beta", "download base not allowed: http://localhost:1420"},
      {"https://%7a%65ntravo.com", "beta", "download base not allowed: https://%7a%65ntravo.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.channel);
    auto endpoint = channel_update_endpoint(c.base, c.channel);
    if (c.outcome.starts_with("https://")) {
      ASSERT_TRUE(endpoint) << endpoint.error().text;
      EXPECT_EQ(*endpoint, c.outcome);
    } else if (c.outcome.ends_with(": ") && c.outcome != "invalid channel name: ") {
      // Only the start is compared when the rest comes from the URL parser. "invalid channel name:
      // " also ends in a colon and a space, but for an empty channel that is the complete text, so
      // it is left to the exact comparison below.
      ASSERT_FALSE(endpoint);
      EXPECT_TRUE(endpoint.error().text.starts_with(c.outcome)) << endpoint.error().text;
      EXPECT_GT(endpoint.error().text.size(), c.outcome.size()) << "the parser's description is missing";
    } else {
      ASSERT_FALSE(endpoint);
      EXPECT_EQ(endpoint.error().text, c.outcome);
    }
  }
}

// The test is for difference, not for order: going from 1.2.3 down to 1.2.2 is an update. Build
// metadata counts as well, although semantic version precedence ignores it, so 1.2.3+b1 to
// 1.2.3+b2 is an update too.
TEST(ChannelUpdate, AnyOtherVersionIsAnUpdate) {
  struct Case {
    const char* current;
    const char* offered;
    bool update;
  } cases[] = {
      {"1.2.3", "1.2.3", false},          {"1.2.3-rc.1", "1.2.3-rc.1", false},
      {"1.2.3+b1", "1.2.3+b1", false},    {"1.2.3", "1.2.4", true},
      {"1.2.3", "1.2.2", true},           {"1.2.3", "1.2.3-rc.1", true},
      {"1.2.3-rc.1", "1.2.3-rc.2", true}, {"1.2.3+b1", "1.2.3+b2", true},
      {"1.2.3", "1.2.3+b1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " -> " + c.offered);
    EXPECT_EQ(is_channel_update(*parse_semantic_version(c.current), *parse_semantic_version(c.offered)),
              c.update);
  }
}

// The hour is written without padding, while month, day, minute and second take two digits. The
// fraction comes from nanoseconds with trailing zeros cut but at least one digit kept: 120000000
// gives .12, 500 gives .0000005 and 0 gives .0. Years are padded to four digits after any sign, so
// -44 becomes -0044.
TEST(ChannelUpdate, WritesReleaseDates) {
  struct Case {
    // The last number is the offset from UTC in seconds: 5 * 3600 + 45 * 60 is 20700 and prints as
    // +05:45:00. The sign applies to the whole offset, so -1800 prints as -00:30:00 even though
    // its hour is zero.
    platform::ReleaseDate date;
    const char* text;
  } cases[] = {
      {{2025, 1, 31, 9, 30, 0, 0, 0}, "2025-01-31 9:30:00.0 +00:00:00"},
      {{2025, 12, 1, 23, 5, 7, 120000000, 5 * 3600 + 45 * 60}, "2025-12-01 23:05:07.12 +05:45:00"},
      {{999, 2, 3, 0, 0, 0, 1, -(3600 + 61)}, "0999-02-03 0:00:00.000000001 -01:01:01"},
      {{-44, 3, 15, 12, 0, 0, 999999999, 0}, "-0044-03-15 12:00:00.999999999 +00:00:00"},
      {{12345, 6, 7, 8, 9, 10, 500, -30 * 60}, "12345-06-07 8:09:10.0000005 -00:30:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(release_date_text(c.date), c.text);
}

// App events as the window would receive them.
class RecordingFrontend : public platform::Frontend {
 public:
  // The lock lets events arrive on a different thread from the one that reads them. Name and
  // payload are joined by one space, the form the expected lists use.
  void emit_event(const std::string& name, const std::string& payload_json) override {
    std::lock_guard guard(lock_);
    events_.push_back(name + " " + payload_json);
  }
  // Channel messages are dropped, so events() shows app events only.
  void send_channel(std::uint64_t, std::uint64_t, const std::string&) override {}
  // Returns a copy made under the lock, so the caller can compare it while more events come in.
  std::vector<std::string> events() {
    std::lock_guard guard(lock_);
    return events_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> events_;
};

// The desktop's own configuration with a key made here, running from a copy of a program file, and the
// download server reached on loopback under its real name.
class ChannelUpdateCommands : public ::testing::Test {
 protected:
  // network_ is built from server_, which works because members are initialized in declaration
  // order and server_ is declared first.
  ChannelUpdateCommands() : network_(server_.network_overrides()) {
    program_ = std::filesystem::path(dir_.path()) / "zentravo-desktop";
    // The temporary stream closes at the end of the statement, so the content is written before
    // the permissions change.
    std::ofstream(program_) << "old program";
    std::filesystem::permissions(program_, std::filesystem::perms(0755));
    auto context = build_app_context();
    // Replaces the configured key so that signatures made by key_ verify. This and the path below
    // must be set before context is moved into the app.
    context.plugin_settings["updater"]["pubkey"] = key_.public_key_setting();
    // Points the install at the temporary copy, so it replaces that file and not the running test
    // program.
    context.executable_path = program_.string();
    app_ = std::make_shared<platform::App>(std::make_shared<platform::AppContext>(std::move(context)));
    app_->set_frontend(frontend_);
    app_->start_runtime(1);
    states_ = std::make_shared<DesktopStates>(*app_);
  }
  // The destructor body runs before the members are destroyed, so the server, the temporary
  // directory and the states still exist while the runtime stops.
  ~ChannelUpdateCommands() override { app_->stop_runtime(); }

  // The endpoint path with its placeholders filled in for this machine and the running version. It
  // must equal the path the updater asks for, or the routed feed is not found.
  std::string feed_path(const std::string& channel = "beta") const {
    return "/update/" + channel + "/linux/" + *platform::machine_architecture() + "/" + std::string(kVersion);
  }

  // Routes only the feed; a test that installs must route /pkg itself. The signature covers the
  // package argument, so serving other bytes makes verification fail. The extra text is pasted in
  // after the signature and must begin with a comma. A later call replaces the earlier offer.
  void offer(const std::string& version, const std::string& package, const std::string& extra = "") {
    server_.route(
        "GET", feed_path(),
        HttpAnswer{200, R"({"version":")" + version + R"(","url":"https://downloads.zentravo.com/pkg",)" +
                            R"("signature":")" + key_.signature_setting(package) + "\"" + extra + "}"});
  }

  // The command's answer: "ok " or "err " followed by its JSON.
  std::string run(const char* command, nlohmann::json args) {
    // Shared with the resolver's callback, so the promise still exists if an answer comes after
    // run() has given up waiting.
    auto answer = std::make_shared<std::promise<std::string>>();
    platform::Invocation call;
    call.command = command;
    call.args = std::move(args);
    call.app = app_;
    call.resolver = platform::Resolver(
        [answer](bool ok, std::string json) { answer->set_value((ok ? "ok " : "err ") + json); });
    EXPECT_TRUE(dispatch_ipc_command(states_, std::move(call)));
    // Taking the future after the dispatch loses nothing, because an answer that has already been
    // set stays in the promise.
    auto future = answer->get_future();
    // A command that does not answer within 30 seconds yields a text that no expectation matches,
    // so the test fails instead of hanging.
    if (future.wait_for(30s) != std::future_status::ready) return "no answer";
    return future.get();
  }

  // Read in binary mode, so the comparison with the package is byte for byte.
  std::string program() const {
    std::ifstream in(program_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Uses TLS and the real host name because the download base check refuses plain http and
  // loopback hosts. Keep it declared before network_, which is built from it.
  testing::StandInLinkBackend server_{{.tls = true, .host_name = "downloads.zentravo.com"}};
  testing::ScopedNetworkOverrides network_;
  testing::TempDir dir_;
  std::filesystem::path program_;
  testing::MinisignTestKey key_;
  std::shared_ptr<RecordingFrontend> frontend_ = std::make_shared<RecordingFrontend>();
  std::shared_ptr<platform::App> app_;
  std::shared_ptr<DesktopStates> states_;
  // The trailing slash is deliberate input: the request matches feed_path() only if the slash is
  // trimmed.
  const nlohmann::json beta_ = {{"baseUrl", "https://downloads.zentravo.com/"}, {"channel", "beta"}};
};

TEST_F(ChannelUpdateCommands, CheckAnswersTheOfferedRelease) {
  // The feed's notes come back as body, and pub_date is rewritten from its ISO form by the date
  // rules tested above. The package is only signed here, because a check does not download it.
  offer("0.1.0", "p", R"(,"notes":"Faster start","pub_date":"2025-01-31T09:30:00Z")");
  EXPECT_EQ(run("check_channel_update", beta_),
            R"(ok {"version":"0.1.0","currentVersion":"0.1.0-build.103","body":"Faster start",)"
            R"("date":"2025-01-31 9:30:00.0 +00:00:00"})");
  // A lower version is offered too, and missing notes and date are null.
  offer("0.0.9", "p", R"(,"notes":null)");
  EXPECT_EQ(run("check_channel_update", beta_),
            R"(ok {"version":"0.0.9","currentVersion":"0.1.0-build.103","body":null,"date":null})");
  // Offering the running version answers null, which is how the caller learns that there is no
  // update.
  offer(std::string(kVersion), "p");
  EXPECT_EQ(run("check_channel_update", beta_), "ok null");
  EXPECT_TRUE(frontend_->events().empty());
}

// baseUrl is read before channel, and the checks' texts are the command's errors.
TEST_F(ChannelUpdateCommands, RefusesBadArgumentsInTheirOrder) {
  for (const char* command : {"check_channel_update", "install_channel_update"}) {
    SCOPED_TRACE(command);
    const std::string name(command);
    EXPECT_EQ(run(command, nlohmann::json::object()),
              "err \"command " + name + " missing required key baseUrl\"");
    EXPECT_EQ(run(command, {{"baseUrl", "https://downloads.zentravo.com"}}),
              "err \"command " + name + " missing required key channel\"");
    EXPECT_EQ(run(command, {{"baseUrl", 7}, {"channel", "beta"}}),
              "err \"invalid args `baseUrl` for command `" + name +
                  "`: invalid type: integer `7`, expected a string\"");
    // Both arguments are bad here, and the channel error is the one reported. The next call mends
    // the channel only, and then the base error appears.
    EXPECT_EQ(run(command, {{"baseUrl", "http://downloads.zentravo.com"}, {"channel", "Beta"}}),
              "err \"invalid channel name: Beta\"");
    EXPECT_EQ(run(command, {{"baseUrl", "http://downloads.zentravo.com"}, {"channel", "beta"}}),
              "err \"download base not allowed: http://downloads.zentravo.com\"");
  }
  // None of these refusals may come after a request, so the server must have seen nothing.
  EXPECT_TRUE(server_.requests().empty());
}

// Three pieces of a download of unknown size: three "downloading" events with the running count, one
// "installing" with the same count, and the program file replaced.
TEST_F(ChannelUpdateCommands, InstallReportsProgressAndReplacesTheProgram) {
  const std::string package = "#!/bin/sh\necho new program\n";
  offer("0.2.0", package);
  HttpAnswer pieces{200, "", "application/octet-stream"};
  // The package has 27 bytes, cut into 10, 10 and 7, so the running counts are 10, 20 and 27.
  pieces.pieces = {package.substr(0, 10), package.substr(10, 10), package.substr(20)};
  // The pause keeps the pieces apart on the wire; without it several could arrive in one read and
  // produce fewer events.
  pieces.piece_pause = 100ms;
  server_.route("GET", "/pkg", pieces);

  EXPECT_EQ(run("install_channel_update", beta_), R"(ok "0.2.0")");
  const std::string total = std::to_string(package.size());
  EXPECT_EQ(
      frontend_->events(),
      (std::vector<std::string>{
          R"(desktop-update://progress {"downloaded":10,"total":null,"phase":"downloading"})",
          R"(desktop-update://progress {"downloaded":20,"total":null,"phase":"downloading"})",
          R"(desktop-update://progress {"downloaded":)" + total + R"(,"total":null,"phase":"downloading"})",
          R"(desktop-update://progress {"downloaded":)" + total + R"(,"total":null,"phase":"installing"})",
      }));
  EXPECT_EQ(program(), package);
}

TEST_F(ChannelUpdateCommands, InstallOfferedTheRunningVersionDownloadsNothing) {
  offer(std::string(kVersion), "p");
  // The package is made available on purpose: a wrong download would succeed and show up in the
  // request list checked below.
  server_.route("GET", "/pkg", HttpAnswer{200, "p", "application/octet-stream"});
  EXPECT_EQ(run("install_channel_update", beta_), "ok null");
  EXPECT_TRUE(server_.requests_to("GET", "/pkg").empty());
  EXPECT_TRUE(frontend_->events().empty());
  EXPECT_EQ(program(), "old program");
}

// The updater's own texts pass through; a package that fails its signature never replaces the program.
TEST_F(ChannelUpdateCommands, InstallFailuresAreTheUpdatersTexts) {
  // The signature is made over "signed bytes" while the server sends "other bytes", so the
  // download itself succeeds and only verification fails.
  offer("0.0.1", "signed bytes");
  server_.route("GET", "/pkg", HttpAnswer{200, "other bytes", "application/octet-stream"});
  EXPECT_EQ(run("install_channel_update", beta_),
            "err \"the update package's signature is not valid: the signature does not match the file\"");
  EXPECT_EQ(program(), "old program");
  const auto events = frontend_->events();
  // back() on an empty vector is undefined, so the test stops here if nothing was recorded.
  ASSERT_FALSE(events.empty());
  // All 11 bytes arrived and "installing" was reported before the signature was refused, so that
  // phase does not mean the package has been verified.
  EXPECT_EQ(events.back(),
            R"(desktop-update://progress {"downloaded":11,"total":null,"phase":"installing"})");

  // Takes the place of the feed routed above. Only the start and end of the error are compared,
  // since the middle holds the machine's architecture and the version.
  server_.route("GET", feed_path(), HttpAnswer{503, ""});
  const std::string answer = run("check_channel_update", beta_);
  EXPECT_TRUE(answer.starts_with("err \"the update feed https://downloads.zentravo.com/update/beta/linux/"))
      << answer;
  EXPECT_TRUE(answer.ends_with(" answered with status 503\"")) << answer;
}

}  // namespace
}  // namespace zentravo::shell
