#pragma once
// The updater plug-in: asks an update feed whether a release is offered, downloads the release's
// package with progress, checks its minisign signature against the configured public key and installs
// it by putting the new program file in place of the old one.
//
// The feed is fetched from the endpoint with "{{target}}", "{{arch}}" and "{{current_version}}" filled
// in: "linux", the machine's architecture as uname(2) names it ("x86_64", "aarch64", ...) and the running
// version. It answers 204 when nothing is offered, or 200 with a JSON object:
//   "version"    the release's semantic version (required);
//   "url"        the https address of the package, which is the new program file itself (required);
//   "signature"  standard Base64 of the package's minisign signature file (required);
//   "notes"      the release notes, text or null;
//   "pub_date"   the release date as an RFC 3339 date-time, or null.
// Other members are skipped; any other status is an error.
//
// Installing writes the package to a new file of a unique name beside the program file, flushes it,
// gives it the old file's permissions, checks the signature and only then renames it over the program
// file, so the old program stays whole on every failure. Installs in one process run one at a time: a
// second waits for the first to end.
//
// Thread affinity: any thread; `check` and `download_and_install` block on the network and the disk, so
// call them from the blocking pool.
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "common/semver.hpp"
#include "platform/desktop/minisign.hpp"

namespace zentravo::platform {

// A date and time with its offset from UTC, as the feed wrote it.
using ReleaseDate = Rfc3339DateTime;

// An RFC 3339 date-time, such as "2025-01-31T09:30:00Z" or "2025-01-31 09:30:00.25+02:00".
Result<ReleaseDate> parse_release_date(std::string_view text);

struct UpdateRelease {
  std::string version;          // as the feed wrote it
  std::string current_version;  // the running version
  std::optional<std::string> notes;
  std::optional<ReleaseDate> date;
  std::string download_url;
  std::string signature;  // the feed's Base64 text of the signature file
};

// Whether `offered` counts as an update of `current`.
using VersionComparator = std::function<bool(const SemanticVersion& current, const SemanticVersion& offered)>;

class Updater;

class UpdaterBuilder {
 public:
  // From the updater plug-in's settings ("pubkey": Base64 of the minisign public-key file; "endpoints":
  // the default endpoints), the running version and the program file that an install replaces.
  UpdaterBuilder(const nlohmann::ordered_json& settings, std::string current_version,
                 std::string install_target);

  // Replaces the endpoints. Each must be an absolute https address.
  Result<void> set_endpoints(std::vector<std::string> endpoints);
  // Without one, only a higher version counts as an update.
  void set_version_comparator(VersionComparator comparator);
  // Fails when the public key, the running version or the endpoints are unusable.
  Result<Updater> build() &&;

 private:
  std::optional<std::string> public_key_;
  std::vector<std::string> endpoints_;
  std::optional<std::string> endpoint_error_;
  std::string current_version_;
  std::string install_target_;
  VersionComparator comparator_;
};

class Updater {
 public:
  // The endpoints are asked in order; the first that answers decides. With none answering, the last
  // failure is the error. A stop requested through `stop` ends the check within about a second.
  Result<std::optional<UpdateRelease>> check(std::stop_token stop = {}) const;

  // Called once per received piece with its length and the size the download announced (none when it
  // announced none), then once when the whole package has arrived.
  struct Progress {
    std::function<void(std::size_t length, std::optional<std::uint64_t> total)> on_chunk;
    std::function<void()> on_downloaded;
  };
  Result<void> download_and_install(const UpdateRelease& release, const Progress& progress) const;

  // Time limits of the feed's request and of the package's whole download.
  std::chrono::milliseconds check_time_limit{30000};
  std::chrono::milliseconds download_time_limit{std::chrono::hours(1)};

 private:
  friend class UpdaterBuilder;
  Updater() = default;
  MinisignPublicKey key_;
  std::vector<std::string> endpoints_;
  std::string current_version_text_;
  SemanticVersion current_version_;
  std::string install_target_;
  VersionComparator comparator_;
};

}  // namespace zentravo::platform
