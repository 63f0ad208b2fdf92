#include "platform/desktop/updater.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <thread>

#include "platform/os/host.hpp"
#include "platform/os/sys.hpp"
#include "support/minisign_signer.hpp"
#include "support/stand_in_link_backend.hpp"
#include "support/subprocess.hpp"
#include "support/test_network.hpp"

namespace zentravo::platform {
namespace {

using namespace std::chrono_literals;
using testing::HttpAnswer;
using testing::MinisignTestKey;

// Used both as the version given to the builder and as the last part of the feed path, so the two
// agree. The comparator cases are chosen around it: 1.3.9 is older, 1.4.0 equal and 1.5.0 newer.
constexpr std::string_view kRunning = "1.4.0";
constexpr std::string_view kOldProgram = "#!/bin/sh\necho old program\n";

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Pastes the values in without JSON escaping, so they must not hold quotes or backslashes. `extra`
// goes in after the signature's closing quote and must therefore begin with a comma, as in
// `,"notes":"Fixes"`.
std::string feed_json(const std::string& version, const std::string& url, const std::string& signature,
                      const std::string& extra = "") {
  return R"({"version":")" + version + R"(","url":")" + url + R"(","signature":")" + signature + "\"" +
         extra + "}";
}

// A feed and a package on a TLS server under its own name, a signing key the updater trusts, and a
// program file to replace, in a folder of its own.
class UpdaterTest : public ::testing::Test {
 protected:
  // The overrides come from the server, so network_ depends on backend_ being constructed first;
  // the declaration order of the members guarantees that. The body can use dir_ because members
  // are complete before it runs.
  UpdaterTest() : network_(backend_.network_overrides()) {
    program_ = std::filesystem::path(dir_.path()) / "zentravo-desktop";
    std::ofstream(program_) << kOldProgram;
    // 0751 is a mode that a newly created file would hardly get by default, so finding it after an
    // install shows that the permissions were carried over from the old file.
    std::filesystem::permissions(program_, std::filesystem::perms(0751));
  }

  // Must equal what the updater makes of the endpoint template in settings(): {{target}} becomes
  // linux, {{arch}} the machine's architecture and {{current_version}} 1.4.0. If either side
  // changes alone, the check no longer reaches the route set here.
  std::string feed_path() const {
    return "/feed/linux/" + *machine_architecture() + "/" + std::string(kRunning);
  }
  std::string package_url() const { return backend_.origin() + "/package"; }

  // Serves `package` signed by `signer` and offered as `version`.
  void offer(const std::string& package, const std::string& version = "1.5.0", bool prehashed = true,
             const MinisignTestKey* signer = nullptr) {
    // A null signer means the fixture's own key, the one whose public half settings() hands out.
    // The signature is made over `package` as passed in, so a test can call offer() and then
    // replace the /package route to serve bytes that the signature does not cover.
    const std::string signature = (signer ? *signer : key_).signature_setting(package, prehashed);
    backend_.route("GET", feed_path(), HttpAnswer{200, feed_json(version, package_url(), signature)});
    backend_.route("GET", "/package", HttpAnswer{200, package, "application/octet-stream"});
  }

  // In this JSON library a list made of pairs that each start with a string becomes an object,
  // while the inner list with a single address stays an array. The result is an object with an
  // array under "endpoints" and a string under "pubkey".
  nlohmann::ordered_json settings() const {
    return {{"endpoints", {backend_.origin() + "/feed/{{target}}/{{arch}}/{{current_version}}"}},
            {"pubkey", key_.public_key_setting()}};
  }

  // An empty comparator leaves the builder's default rule in place. A failed build throws, which
  // ends the calling test as a failure instead of letting it go on without an updater. Every call
  // builds a new object for the same program file.
  Updater updater(VersionComparator comparator = {}) {
    UpdaterBuilder builder(settings(), std::string(kRunning), program_.string());
    if (comparator) builder.set_version_comparator(std::move(comparator));
    auto built = std::move(builder).build();
    if (!built) throw std::runtime_error(built.error().text);
    return std::move(*built);
  }

  // What one install showed: its result and a record of the progress callbacks. The flag starts
  // true and turns false once a piece arrives after the end of the download was reported, so it
  // also stays true when no piece came at all.
  struct Installed {
    Result<void> outcome;
    std::vector<std::size_t> chunks;
    std::optional<std::uint64_t> last_total;
    int downloaded_calls = 0;
    bool downloaded_after_every_chunk = true;
  };
  // Checks and installs in one go. A failed check or an empty answer throws, so a refusal found in
  // `outcome` comes from the download or install step and not from the check.
  Installed install(const Updater& updater) {
    auto release = updater.check();
    if (!release || !*release) throw std::runtime_error("nothing offered");
    Installed result;
    Updater::Progress progress;
    // The callbacks write into the local `result` by reference, which works because they are
    // called before download_and_install returns. Each piece overwrites last_total, so the value
    // of the final piece is the one kept.
    progress.on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
      result.chunks.push_back(length);
      result.last_total = total;
      if (result.downloaded_calls > 0) result.downloaded_after_every_chunk = false;
    };
    progress.on_downloaded = [&] { ++result.downloaded_calls; };
    result.outcome = updater.download_and_install(**release, progress);
    return result;
  }

  // The folder holds the program file alone: no temporary was left behind.
  void expect_only_the_program() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
      names.push_back(entry.path().filename().string());
    // Comparing the whole list catches both a leftover file and a missing program.
    EXPECT_EQ(names, std::vector<std::string>{"zentravo-desktop"});
  }

  // Run in a process of its own: it caps the whole process's data allowance.
  bool install_large_legacy_package_in_little_memory() {
    // 96 MiB is 100,663,296 bytes; the 13 bytes of the ending bring the package to 100,663,309.
    // That is three times the 32 MiB allowance, so a full copy made after the cap could not be
    // allocated within it.
    std::string package(std::size_t{96} << 20, 'L');
    package += "\nnew program\n";
    offer(package, "1.5.0", false);
    // The size is kept for the final comparison because the string is emptied next. Its buffer
    // should not count among the memory already held when the cap is measured.
    const std::uintmax_t size = package.size();
    package = std::string();
    const Updater updater = this->updater();
    auto release = updater.check();
    if (!release || !*release) return false;
    Updater::Progress progress;
    bool capped = false;
    // The cap is set when the download ends, so memory used for receiving the package is part of
    // the baseline and the limit bears on what follows, the signature check included. `capped`
    // stays false if the callback does not run or the limit cannot be set, and the method then
    // reports failure.
    progress.on_downloaded = [&] { capped = cap_data_growth(std::size_t{32} << 20); };
    auto installed = updater.download_and_install(**release, progress);
    if (!installed) std::fprintf(stderr, "install failed: %s\n", installed.error().text.c_str());
    return capped && installed && std::filesystem::file_size(program_) == size;
  }

  // Lets the process's heap and other private writable memory grow by `extra` bytes beyond what it
  // holds now; file mappings that are not writable do not count.
  static bool cap_data_growth(std::size_t extra) {
    // The kernel gives the figure in KiB, as in "VmData:   200000 kB". Cutting the seven
    // characters of the label leaves text that stoull reads by skipping the blanks and stopping at
    // the unit. Without such a line data_kib stays 0 and no limit is set.
    std::ifstream status("/proc/self/status");
    std::string line;
    std::size_t data_kib = 0;
    while (std::getline(status, line)) {
      if (line.starts_with("VmData:")) data_kib = std::stoull(line.substr(7));
    }
    if (data_kib == 0) return false;
    // With 200000 KiB in use and 32 MiB extra, the limit is 204,800,000 + 33,554,432 = 238,354,432
    // bytes. Soft and hard limit are lowered together, and an unprivileged process cannot raise
    // the hard one again, so the cap lasts for the rest of the process.
    const rlimit limit{data_kib * 1024 + extra, data_kib * 1024 + extra};
    return ::setrlimit(RLIMIT_DATA, &limit) == 0;
  }

  // Declaration order matters here: members are built from top to bottom and destroyed in reverse,
  // so the overrides are taken from a finished server and are gone before the server is.
  testing::StandInLinkBackend backend_{{.tls = true, .host_name = "updates.test"}};
  testing::ScopedNetworkOverrides network_;
  testing::TempDir dir_;
  std::filesystem::path program_;
  MinisignTestKey key_;
};

// A pre-release of 1.5.0 still ranks above 1.4.0 and is offered. The unknown field `x` does not
// disturb the reading, and the signature comes back exactly as the feed gave it, since a check
// does not verify it.
TEST_F(UpdaterTest, CheckFillsTheEndpointAndReadsTheFeed) {
  backend_.route(
      "GET", feed_path(),
      HttpAnswer{200, feed_json("1.5.0-rc.1", package_url(), "c2ln",
                                R"(,"notes":"Fixes","pub_date":"2025-01-31T09:30:00.5-02:30","x":1)")});
  auto release = updater().check();
  ASSERT_TRUE(release) << release.error().text;
  ASSERT_TRUE(*release);
  EXPECT_EQ((*release)->version, "1.5.0-rc.1");
  EXPECT_EQ((*release)->current_version, kRunning);
  EXPECT_EQ((*release)->notes, "Fixes");
  // The fraction .5 becomes 500,000,000 nanoseconds, and the offset -02:30 becomes -(7200 + 1800)
  // = -9000 seconds. The minus sign covers the minutes as well as the hours.
  EXPECT_EQ((*release)->date, (ReleaseDate{2025, 1, 31, 9, 30, 0, 500000000, -(2 * 3600 + 30 * 60)}));
  EXPECT_EQ((*release)->download_url, package_url());
  EXPECT_EQ((*release)->signature, "c2ln");
  const auto asked = backend_.requests_to("GET", feed_path());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header("accept"), "application/json");
}

// A feed server that never answers keeps a check only until the desktop stops it.
TEST_F(UpdaterTest, AStopEndsACheckItsServerKeepsWaiting) {
  backend_.route("GET", feed_path(), HttpAnswer::never_answer());
  std::stop_source stop;
  // The stop comes from a second thread because the check blocks this one. Being declared after
  // `stop`, the jthread is joined before the stop source is destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  const auto before = std::chrono::steady_clock::now();
  auto release = updater().check(stop.get_token());
  // The stop is requested after about 300 ms; the wide bound leaves room for a slow machine and
  // still tells a stopped check from one that goes on waiting.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  ASSERT_FALSE(release);
  EXPECT_NE(release.error().text.find("the request was abandoned"), std::string::npos)
      << release.error().text;
}

// What the feed says, and which comparator judges it, decides between a release, none and an error.
TEST_F(UpdaterTest, CheckAnswersByTheFeedAndTheComparator) {
  // Accepts each version that differs from the running one, so 1.3.9 offered to 1.4.0 counts as a
  // release here, while the default rule answers none.
  const VersionComparator any_other = [](const SemanticVersion& current, const SemanticVersion& offered) {
    return compare_semantic_versions(current, offered) != 0;
  };
  // `outcome` steers the loop below: the exact words "release" and "none" select a successful
  // check with or without a release, and other text is searched for in the error. A 204 thus
  // counts as a normal answer with nothing to offer, whereas 404 and 500 are errors.
  struct Case {
    const char* name;
    HttpAnswer feed;
    bool any_other;
    const char* outcome;  // "release", "none", or part of the error
  } cases[] = {
      {"a newer version", {200, feed_json("1.5.0", package_url(), "c2ln")}, false, "release"},
      {"the running version", {200, feed_json("1.4.0", package_url(), "c2ln")}, false, "none"},
      {"an older version", {200, feed_json("1.3.9", package_url(), "c2ln")}, false, "none"},
      {"an older version to a comparator taking any other",
       {200, feed_json("1.3.9", package_url(), "c2ln")},
       true,
       "release"},
      {"no content", {204, ""}, false, "none"},
      {"a server error", {500, "{}"}, false, "answered with status 500"},
      {"no feed at all", {404, ""}, false, "answered with status 404"},
      {"not JSON", {200, "<html>"}, false, "invalid update feed: "},
      {"no url", {200, R"({"version":"1.5.0","signature":"c2ln"})"}, false, "missing field `url`"},
      {"not a semantic version",
       {200, feed_json("v1.5", package_url(), "c2ln")},
       false,
       "not a semantic version"},
      {"a plain http package",
       {200, feed_json("1.5.0", "http://updates.test/package", "c2ln")},
       false,
       "must be an https address"},
      {"a bad date",
       {200, feed_json("1.5.0", package_url(), "c2ln", R"(,"pub_date":"2025-02-30T00:00:00Z")")},
       false,
       "invalid release date: 2025-02-30T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round replaces the answer on the same path, then asks with a newly built updater, so no
    // result depends on an earlier case.
    backend_.route("GET", feed_path(), c.feed);
    auto release = (c.any_other ? updater(any_other) : updater()).check();
    if (std::string_view(c.outcome) == "release") {
      ASSERT_TRUE(release) << release.error().text;
      EXPECT_TRUE(*release);
    } else if (std::string_view(c.outcome) == "none") {
      ASSERT_TRUE(release) << release.error().text;
      EXPECT_FALSE(*release);
    } else {
      ASSERT_FALSE(release);
      EXPECT_NE(release.error().text.find(c.outcome), std::string::npos) << release.error().text;
    }
  }
}

// The package replaces the program file whole, keeps its permissions, and leaves nothing beside it;
// progress counts every byte once and reports the end of the download after the last piece.
TEST_F(UpdaterTest, InstallReplacesTheProgramFile) {
  // The second round installs over the first round's package, not over the original program. The
  // filler letter differs between rounds, so a second install that changed nothing would be caught
  // by the byte comparison.
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "prehashed" : "legacy");
    const std::string package = std::string(300000, prehashed ? 'p' : 'l') + "\nnew program\n";
    offer(package, "1.5.0", prehashed);
    auto installed = install(updater());
    ASSERT_TRUE(installed.outcome) << installed.outcome.error().text;
    EXPECT_EQ(read_all(program_), package);
    EXPECT_EQ(std::filesystem::status(program_).permissions(), std::filesystem::perms(0751));
    // Each package is 300,013 bytes: the filler plus 13 for the ending. The pieces must add up to
    // exactly that, so a repeated or dropped piece shows, however the download happens to be
    // split.
    std::size_t sum = 0;
    for (auto n : installed.chunks) sum += n;
    EXPECT_EQ(sum, package.size());
    EXPECT_EQ(installed.last_total, package.size());
    EXPECT_EQ(installed.downloaded_calls, 1);
    EXPECT_TRUE(installed.downloaded_after_every_chunk);
    expect_only_the_program();
  }
}

// A legacy signature covers the package's bytes themselves, and they are checked where they lie in the
// file: once the download is complete the process may grow its data by only 32 MiB, and a 96 MiB
// package signed the legacy way still installs. (A copy of the package in memory would not fit.)
TEST_F(UpdaterTest, ALegacyPackageIsCheckedWithoutCopyingItIntoMemory) {
  // The "threadsafe" style starts the test program anew for the child instead of continuing from a
  // bare fork, which matters as other threads may be running. The memory cap then falls on the
  // child alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _Exit ends the child at once with the result as its status, without running destructors or
  // exit handlers under the tight memory limit.
  EXPECT_EXIT(std::_Exit(install_large_legacy_package_in_little_memory() ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
}

// Whatever fails, the old program stays whole and no temporary is left beside it.
TEST_F(UpdaterTest, RefusedPackagesLeaveTheOldProgram) {
  MinisignTestKey stranger;
  const std::string package = "#!/bin/sh\necho new program\n";
  // `serve` sets the routes just before its case runs, because all cases share the same two paths.
  // The case with an unusable signature sets the feed alone and keeps the package route of the
  // case before it.
  struct Case {
    const char* name;
    std::function<void()> serve;
    const char* error;
  } cases[] = {
      {"signed for other bytes",
       [&] {
         offer(package);
         backend_.route("GET", "/package", HttpAnswer{200, package + "tampered", "application/octet-stream"});
       },
       "the update package's signature is not valid: the signature does not match the file"},
      {"signed legacy for other bytes",
       [&] {
         offer(package, "1.5.0", false);
         backend_.route("GET", "/package", HttpAnswer{200, "x" + package, "application/octet-stream"});
       },
       "the update package's signature is not valid: the signature does not match the file"},
      {"signed by another key", [&] { offer(package, "1.5.0", true, &stranger); },
       "the update package was signed with another key"},
      {"a signature that is not one",
       [&] {
         backend_.route("GET", feed_path(),
                        HttpAnswer{200, feed_json("1.5.0", package_url(), "bm90IGEgc2ln")});
       },
       "invalid minisign signature"},
      {"no package",
       [&] {
         offer(package);
         backend_.route("GET", "/package", HttpAnswer{404, "gone"});
       },
       "Download request failed with status: 404"},
      {"an empty package", [&] { offer(""); }, "the update package is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve();
    auto installed = install(updater());
    ASSERT_FALSE(installed.outcome);
    EXPECT_TRUE(installed.outcome.error().text.starts_with(c.error)) << installed.outcome.error().text;
    // The end of the download is reported only in the cases where the bytes arrive and then fail
    // the signature check. The other refusals come without that callback, even the one for a
    // package signed by another key. The expected count hangs on how the case names begin, so
    // renaming a case can change it.
    EXPECT_EQ(installed.downloaded_calls, std::string_view(c.name).starts_with("signed for") ||
                                                  std::string_view(c.name).starts_with("signed legacy")
                                              ? 1
                                              : 0);
    EXPECT_EQ(read_all(program_), kOldProgram);
    expect_only_the_program();
  }
}

// A disk that refuses the write, the flush or the rename: the old program stays and the temporary goes.
TEST_F(UpdaterTest, SystemFailuresLeaveTheOldProgram) {
  offer("new program bytes");
  for (const char* call : {"write", "fchmod", "fsync", "rename"}) {
    SCOPED_TRACE(call);
    // Fails just the system call named in this round and gives an empty failure for the others.
    // The hook is cleared before the assertions, since a failed ASSERT leaves the test at once and
    // would otherwise carry the hook into later tests.
    sys::testing::set_failure_hook([call](std::string_view name) {
      return name == call ? sys::testing::InjectedFailure{ENOSPC} : sys::testing::InjectedFailure{};
    });
    auto installed = install(updater());
    sys::testing::set_failure_hook({});
    ASSERT_FALSE(installed.outcome);
    // ENOSPC is error 28 on Linux, so this text shows that the injected failure itself reached the
    // caller and not some other one.
    EXPECT_NE(installed.outcome.error().text.find("(os error 28)"), std::string::npos)
        << installed.outcome.error().text;
    EXPECT_EQ(read_all(program_), kOldProgram);
    expect_only_the_program();
  }
}

// Two installs at once run one after the other: every piece of one download arrives before the first
// piece of the other.
TEST_F(UpdaterTest, InstallsRunOneAtATime) {
  const std::string package = "abcdefghij";
  const std::string signature = key_.signature_setting(package);
  backend_.route("GET", feed_path(), HttpAnswer{200, feed_json("1.5.0", package_url(), signature)});
  HttpAnswer slow{200, "", "application/octet-stream"};
  // The pieces join to the ten bytes that were signed, so both installs can succeed. The pause
  // between them gives a second download time to mix in its own pieces if nothing held it back.
  slow.pieces = {"abc", "def", "ghij"};
  slow.piece_pause = 150ms;
  backend_.route("GET", "/package", slow);

  std::mutex lock;
  std::vector<int> order;  // which install each piece belonged to
  // Each thread builds its own updaters, even separate ones for check and install, so taking turns
  // cannot rest on the threads sharing an object. Both do replace the same program file.
  auto run = [&](int who) {
    auto release = updater().check();
    ASSERT_TRUE(release && *release);
    Updater::Progress progress;
    progress.on_chunk = [&, who](std::size_t, std::optional<std::uint64_t>) {
      // The two installs report from different threads, so access to the shared vector needs the
      // lock even though the pieces are expected not to overlap.
      std::lock_guard guard(lock);
      order.push_back(who);
    };
    auto installed = updater().download_and_install(**release, progress);
    EXPECT_TRUE(installed) << installed.error().text;
  };
  std::thread first(run, 1);
  std::thread second(run, 2);
  first.join();
  second.join();
  int switches = 0;
  // Counts the places where neighbouring pieces belong to different installs. 1,1,1,2,2,2 gives
  // one switch, and so does the reverse order, while 1,2,1,2,1,2 would give five. Either thread
  // may go first.
  for (std::size_t i = 1; i < order.size(); ++i) switches += order[i] != order[i - 1] ? 1 : 0;
  EXPECT_EQ(switches, 1) << ::testing::PrintToString(order);
  EXPECT_EQ(read_all(program_), package);
  expect_only_the_program();
}

// Settings are judged when build() runs, which is why a plain http default endpoint does no harm
// once set_endpoints has replaced it. The program path need not exist for a build to succeed.
TEST(UpdaterBuilder, RefusesUnusableSettings) {
  MinisignTestKey key;
  const std::string https = "https://updates.test/{{target}}/{{arch}}/{{current_version}}";
  struct Case {
    const char* name;
    nlohmann::ordered_json settings;
    std::optional<std::vector<std::string>> endpoints;  // set afterwards, when given
    std::string version;
    const char* error;  // null: builds
  } cases[] = {
      {"good",
       {{"endpoints", {https}}, {"pubkey", key.public_key_setting()}},
       std::nullopt,
       "0.1.0-build.103",
       nullptr},
      {"no public key", {{"endpoints", {https}}}, std::nullopt, "1.0.0", "the updater has no public key"},
      {"a public key not Base64",
       {{"endpoints", {https}}, {"pubkey", "not base64!"}},
       std::nullopt,
       "1.0.0",
       "the updater's public key is not Base64 text"},
      {"a public key that is no key",
       {{"endpoints", {https}}, {"pubkey", "aGVsbG8K"}},
       std::nullopt,
       "1.0.0",
       "invalid minisign public key"},
      {"no endpoint",
       {{"pubkey", key.public_key_setting()}},
       std::nullopt,
       "1.0.0",
       "the updater has no endpoint"},
      {"a plain http default endpoint",
       {{"endpoints", {"http://updates.test/x"}}, {"pubkey", key.public_key_setting()}},
       std::nullopt,
       "1.0.0",
       "update endpoint must be an https address"},
      {"a plain http default endpoint replaced",
       {{"endpoints", {"http://updates.test/x"}}, {"pubkey", key.public_key_setting()}},
       std::vector<std::string>{https},
       "1.0.0",
       nullptr},
      {"a running version that is none",
       {{"endpoints", {https}}, {"pubkey", key.public_key_setting()}},
       std::nullopt,
       "1.0",
       "the running version 1.0 is not a semantic version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterBuilder builder(c.settings, c.version, "/nowhere");
    if (c.endpoints) {
      ASSERT_TRUE(builder.set_endpoints(*c.endpoints));
    }
    auto built = std::move(builder).build();
    if (c.error == nullptr) {
      EXPECT_TRUE(built) << built.error().text;
    } else {
      ASSERT_FALSE(built);
      EXPECT_TRUE(built.error().text.starts_with(c.error)) << built.error().text;
    }
  }
  // Addresses passed to set_endpoints are judged at once, without waiting for build(), so empty
  // settings do not matter here. Plain http, a missing scheme and an https address without a host
  // are all refused.
  UpdaterBuilder builder({}, "1.0.0", "");
  for (const char* refused : {"http://updates.test/x", "updates.test/x", "https:///nohost"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(builder.set_endpoints({refused}));
  }
}

// The accepted cases allow a lower-case t and z, a space between date and time, and second 60.
// Digits past the ninth are cut, so .123456789123 gives 123456789 nanoseconds, while .1 is filled
// up to 100000000. The refused ones include 29 February in a common year, hour 24, a missing
// offset, an offset without a colon and a point with no digits after it.
TEST(ReleaseDate, ReadsRfc3339DateTimes) {
  struct Case {
    const char* text;
    std::optional<ReleaseDate> date;
  } cases[] = {
      {"2025-01-31T09:30:00Z", ReleaseDate{2025, 1, 31, 9, 30, 0, 0, 0}},
      {"2025-01-31t09:30:00z", ReleaseDate{2025, 1, 31, 9, 30, 0, 0, 0}},
      {"2025-01-31 09:30:00+05:45", ReleaseDate{2025, 1, 31, 9, 30, 0, 0, 5 * 3600 + 45 * 60}},
      {"2024-02-29T23:59:60.123456789123-00:30", ReleaseDate{2024, 2, 29, 23, 59, 60, 123456789, -30 * 60}},
      {"2025-12-01T00:00:00.1Z", ReleaseDate{2025, 12, 1, 0, 0, 0, 100000000, 0}},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-01-31T24:00:00Z", std::nullopt},
      {"2025-01-31T09:30:00", std::nullopt},
      {"2025-01-31T09:30:00.Z", std::nullopt},
      {"2025-01-31T09:30:00+0530", std::nullopt},
      {"2025-01-31", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto date = parse_release_date(c.text);
    if (c.date) {
      ASSERT_TRUE(date) << date.error().text;
      EXPECT_EQ(*date, *c.date);
    } else {
      ASSERT_FALSE(date);
      // The error quotes the whole input unchanged, so for an empty text it ends right after the
      // colon and space.
      EXPECT_EQ(date.error().text, "invalid release date: " + std::string(c.text));
    }
  }
}

}  // namespace
}  // namespace zentravo::platform
