/*
 * Looks for an offered release at the configured endpoints and swaps the program file for the
 * release's package. UpdaterBuilder collects the settings without failing and reports what is
 * unusable in `build`, which moves them into an Updater. `check` turns the deciding answer into an
 * UpdateRelease; the caller passes that to `download_and_install`, where one temporary file goes
 * through download, signature check and rename, in that order. Its descriptor stays open across
 * the first two steps, because a legacy signature is checked by mapping the file again.
 */
#include "platform/desktop/updater.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "common/base64.hpp"
#include "common/json_reader.hpp"
#include "common/os_error.hpp"
#include "common/result.hpp"
#include "platform/desktop/http_client.hpp"
#include "platform/os/host.hpp"
#include "platform/os/mapped_file.hpp"
#include "platform/os/sys.hpp"

namespace zentravo::platform {
namespace {

constexpr std::string_view kTarget = "linux";
// A package larger than this is refused while it arrives, so a broken feed cannot fill the disk.
constexpr std::uint64_t kPackageLimit = std::uint64_t{2} << 30;

// Installs of one process run one at a time: two renames racing over one program file could leave the
// older package in place after the newer one was reported installed.
std::mutex& install_lock() {
  // Created on the first call, which C++ makes thread-safe. Being one per process rather than a
  // member, it also makes two separate Updater objects wait for each other.
  static std::mutex lock;
  return lock;
}

// The search resumes behind the inserted text, so a value that contains `from` is not replaced
// again and the loop ends. With "{{arch}}" at position 1 and the value "x86_64", it goes on at 1 +
// 6 = 7. `from` must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The template variables may reach here written as themselves or percent-encoded by a URL's text form.
std::string fill_endpoint(std::string endpoint, std::string_view version, std::string_view arch) {
  const std::pair<std::string_view, std::string_view> variables[] = {
      {"target", kTarget}, {"arch", arch}, {"current_version", version}};
  for (const auto& [name, value] : variables) {
    const std::string plain = "{{" + std::string(name) + "}}";
    replace_all(endpoint, plain, value);
    // The hex digits of a percent-encoding may be written in either case, so both spellings are
    // tried. The closing braces take the case of the opening ones: "%7B%7Barch%7D%7D" and
    // "%7b%7barch%7d%7d" are filled in, a mixture of the two is left as it stands.
    for (const char* brace : {"%7B%7B", "%7b%7b"}) {
      const char* closing = brace[2] == 'B' ? "%7D%7D" : "%7d%7d";
      replace_all(endpoint, brace + std::string(name) + closing, value);
    }
  }
  return endpoint;
}

// The template's braces are not URL characters; they are checked as their percent-encoded form.
Result<void> check_https_address(std::string_view text, std::string_view what) {
  // The encoded copy serves the parse alone: "/{{arch}}" is checked as "/%7B%7Barch%7D%7D", while
  // the caller keeps its own text and the messages quote that.
  std::string encoded(text);
  replace_all(encoded, "{", "%7B");
  replace_all(encoded, "}", "%7D");
  // An absolute URI in the sense of RFC 3986 has a scheme and no fragment, so both a relative
  // address and one with a "#" part fail here.
  auto parsed = boost::urls::parse_absolute_uri(encoded);
  if (!parsed)
    return fail("invalid " + std::string(what) + " " + std::string(text) + ": " + parsed.error().message());
  if (parsed->scheme_id() != boost::urls::scheme::https || parsed->encoded_host().empty())
    return fail(std::string(what) + " must be an https address: " + std::string(text));
  return {};
}

struct Feed {
  std::string version;
  std::string url;
  std::string signature;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
};

// Checks the shape of the feed only: the three required members must be there and be strings. What
// they say is judged later, the version and the address by `check`, the signature by
// `download_and_install`.
Result<Feed> read_feed(std::string_view body) {
  auto document = parse_json(body);
  if (!document) return fail("invalid update feed: " + document.error().text);
  Feed feed;
  // The lambdas write into `feed` by reference while read_json_struct runs, so `feed` has to be
  // declared before the table and outlive its use.
  const JsonField fields[] = {
      {"version", Presence::required, PositionalEnd::allowed,
       [&](const JsonValue& v) { return store(feed.version, read_json_string(v)); }},
      {"url", Presence::required, PositionalEnd::allowed,
       [&](const JsonValue& v) { return store(feed.url, read_json_string(v)); }},
      {"signature", Presence::required, PositionalEnd::allowed,
       [&](const JsonValue& v) { return store(feed.signature, read_json_string(v)); }},
      optional_field("notes", feed.notes, read_json_string),
      optional_field("pub_date", feed.pub_date, read_json_string),
  };
  if (auto read = read_json_struct(*document, "UpdateFeed", fields); !read)
    return fail("invalid update feed: " + read.error().text);
  return feed;
}

struct UniqueFile {
  std::filesystem::path path;
  UniqueFd fd;
};

// A new file of a name no one else holds, beside `target`, readable and writable by its owner alone
// until it is complete.
Result<UniqueFile> create_beside(const std::filesystem::path& target) {
  // The file has to be in the target's own folder, since rename(2) cannot move a file from one
  // file system to another. For a program named "app" the template is ".app.update-XXXXXX".
  std::string name = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  // mkostemp overwrites the six X's inside `name`, so after the call `name` is the real path. It
  // opens the file for reading and writing; the reading is what a later mapping in verify_package
  // depends on. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    return fail("could not create the update file beside " + target.string() + ": " + os_error_text(errno));
  }
  return UniqueFile{name, UniqueFd(fd)};
}

// A rename changes the folder, not the file, so flushing the file does not make the new name
// durable; the folder needs an fsync of its own. Closing explicitly lets a failure of the close
// reach the caller.
SysResult<void> flush_folder_of(const std::filesystem::path& target) {
  auto fd = sys::open(target.parent_path(), {.directory = true});
  if (!fd) return fd.error();
  if (auto flushed = sys::fsync(fd->get()); !flushed) return flushed;
  return sys::close(std::move(*fd));
}

// Verifies the package in `file` after it was written whole: a prehashed signature against the digest
// taken while it arrived, a legacy one against the file's bytes. Those are looked at through a read-only
// mapping of the file, never read into memory: a package may be gigabytes large.
Result<void> verify_package(const MinisignPublicKey& key, const MinisignSignature& signature, int file,
                            const std::array<unsigned char, 64>& digest) {
  Result<void> verified;
  // `digest` is of use to the prehashed form alone, as a legacy signature covers the package's
  // bytes themselves. An empty package cannot get this far, because download_package refuses it.
  if (signature.prehashed) {
    verified = verify_minisign_prehashed(key, signature, digest);
  } else {
    auto mapped = ReadOnlyMapping::of(file);
    if (!mapped) return fail("could not read the downloaded package: " + error_text(mapped.error()));
    verified = verify_minisign(key, signature, mapped->bytes());
  }
  if (!verified) return fail("the update package's signature is not valid: " + verified.error().text);
  return {};
}

// The release's signature, refused when another key made it: before anything is downloaded.
Result<MinisignSignature> read_release_signature(const UpdateRelease& release, const MinisignPublicKey& key) {
  auto signature_file = decode_base64(release.signature);
  if (!signature_file) return fail("the update package's signature is not Base64 text");
  auto signature = parse_minisign_signature(*signature_file);
  if (!signature) return signature.error();
  // The key id only tells which key the signature claims to come from. A match proves nothing
  // about the package, so verify_package is still needed once the bytes are there.
  if (signature->key_id != key.key_id) {
    return fail("the update package was signed with another key (key id " +
                minisign_key_id_text(signature->key_id) + ", expected " + minisign_key_id_text(key.key_id) +
                ")");
  }
  return std::move(*signature);
}

// Downloads the package into `file`, digesting it as it arrives; the digest.
Result<std::array<unsigned char, 64>> download_package(const std::string& url, HttpClientOptions options,
                                                       int file, const Updater::Progress& progress) {
  auto client = HttpClient::create(std::move(options));
  if (!client) return client.error();
  Blake2b512 digest;
  std::uint64_t received = 0;
  const HttpClient::BodyReceiver receive = [&](std::string_view piece,
                                               std::optional<std::uint64_t> total) -> Result<void> {
    // Counted before the write, so the piece that crosses the limit is not written. A package of
    // exactly 2147483648 bytes passes, one byte more is refused.
    received += piece.size();
    if (received > kPackageLimit)
      return fail("the update package is larger than " + std::to_string(kPackageLimit) + " bytes");
    if (auto written = sys::write_all(file, piece); !written)
      return fail("could not write the update package: " + error_text(written.error()));
    // Adds the same bytes in the same order as they were written, so the digest describes the file
    // without reading it back. A piece whose write failed is neither digested nor reported as
    // progress.
    digest.add(piece);
    if (progress.on_chunk) progress.on_chunk(piece.size(), total);
    return {};
  };
  auto status = client->download(url, {}, receive);
  if (!status) return fail("could not download the update package: " + status.error().text);
  // The status is judged once the transfer has ended. Whatever was written by then stays in
  // `file`, and the caller deletes it on an error.
  if (*status < 200 || *status > 299) {
    return fail("Download request failed with status: " + std::to_string(*status));
  }
  if (received == 0) return fail("the update package is empty");
  // Tells that the bytes have arrived, not that they are accepted: the signature is checked after
  // this call, and the install can still fail.
  if (progress.on_downloaded) progress.on_downloaded();
  return digest.finish();
}

// Gives the complete package the program's permissions, puts it on stable storage and renames it over
// the program.
Result<void> put_in_place(UniqueFile& file, const std::filesystem::path& target, std::uint32_t permissions) {
  // Done before the fsync, so the flush covers the new mode as well as the contents.
  if (auto moded = sys::fchmod(file.fd.get(), permissions); !moded)
    return fail("could not set the update's permissions: " + error_text(moded.error()));
  // Has to come before the rename: otherwise a crash could leave the program's name pointing at a
  // file whose contents never reached the disk.
  if (auto flushed = sys::fsync(file.fd.get()); !flushed)
    return fail("could not write the update package: " + error_text(flushed.error()));
  // Linux refuses to execute a file that is open for writing, so the descriptor is given up before
  // the file takes the program's name. Some file systems report a failed write only on close, so
  // that result counts too.
  if (auto closed = sys::close(std::move(file.fd)); !closed)
    return fail("could not write the update package: " + error_text(closed.error()));
  if (auto renamed = sys::rename(file.path, target); !renamed)
    return fail("could not put the update in place of " + target.string() + ": " +
                error_text(renamed.error()));
  return {};
}

}  // namespace

Result<ReleaseDate> parse_release_date(std::string_view text) {
  auto date = parse_rfc3339(text);
  if (!date) return fail("invalid release date: " + std::string(text));
  return *date;
}

UpdaterBuilder::UpdaterBuilder(const nlohmann::ordered_json& settings, std::string current_version,
                               std::string install_target)
    : current_version_(std::move(current_version)), install_target_(std::move(install_target)) {
  // Settings of the wrong type are passed over here and leave their member unset, since a
  // constructor has no Result to return. `build` then reports the missing key or endpoint.
  if (!settings.is_object()) return;
  if (auto key = settings.find("pubkey"); key != settings.end() && key->is_string())
    public_key_ = key->get<std::string>();
  if (auto endpoints = settings.find("endpoints"); endpoints != settings.end() && endpoints->is_array()) {
    std::vector<std::string> texts;
    for (const auto& endpoint : *endpoints) {
      if (endpoint.is_string()) texts.push_back(endpoint.get<std::string>());
    }
    // A bad default endpoint only matters when nothing replaces it; `build` reports it then.
    if (auto set = set_endpoints(std::move(texts)); !set) endpoint_error_ = set.error().text;
  }
}

// All or nothing: every address is checked before the first member changes, so a refused list
// leaves the earlier endpoints and any stored error as they were. An accepted list clears the
// error of a bad default. An empty list is accepted here and refused by `build`.
Result<void> UpdaterBuilder::set_endpoints(std::vector<std::string> endpoints) {
  for (const auto& endpoint : endpoints) {
    if (auto checked = check_https_address(endpoint, "update endpoint"); !checked) return checked;
  }
  endpoints_ = std::move(endpoints);
  endpoint_error_.reset();
  return {};
}

void UpdaterBuilder::set_version_comparator(VersionComparator comparator) {
  comparator_ = std::move(comparator);
}

// Consumes the builder, but the members are moved out only after the last check.
Result<Updater> UpdaterBuilder::build() && {
  if (!public_key_) return fail("the updater has no public key");
  auto key_file = decode_base64(*public_key_);
  if (!key_file) return fail("the updater's public key is not Base64 text");
  auto key = parse_minisign_public_key(*key_file);
  if (!key) return key.error();
  auto version = parse_semantic_version(current_version_);
  if (!version) return fail("the running version " + current_version_ + " is not a semantic version");
  if (endpoint_error_) return fail(*endpoint_error_);
  if (endpoints_.empty()) return fail("the updater has no endpoint");
  Updater updater;
  updater.key_ = *key;
  updater.endpoints_ = std::move(endpoints_);
  updater.current_version_text_ = std::move(current_version_);
  updater.current_version_ = std::move(*version);
  updater.install_target_ = std::move(install_target_);
  // Always leaves a callable comparator, so `check` calls it without testing. The default swaps
  // its arguments: with 1.2.0 running and 1.3.0 offered the comparison is above 0 and counts as an
  // update; the same or a lower version does not.
  updater.comparator_ = comparator_ ? std::move(comparator_)
                                    : [](const SemanticVersion& current, const SemanticVersion& offered) {
                                        return compare_semantic_versions(offered, current) > 0;
                                      };
  return updater;
}

Result<std::optional<UpdateRelease>> Updater::check(std::stop_token stop) const {
  auto arch = machine_architecture();
  if (!arch) return fail("could not read the machine's architecture: " + error_text(arch.error()));
  auto client = HttpClient::create(
      {.user_agent = "zentravo-desktop/" + current_version_text_, .time_limit = check_time_limit});
  if (!client) return client.error();
  const HttpHeader accept[] = {{"Accept", "application/json"}};

  // Holds the latest failure while further endpoints are tried. `build` refuses an empty list, so
  // the loop has set it by the time it is returned.
  Error last;
  for (const auto& endpoint : endpoints_) {
    const std::string url = fill_endpoint(endpoint, current_version_text_, *arch);
    auto response = client->get(url, accept, stop);
    if (!response) {
      last = fail("could not fetch the update feed " + url + ": " + response.error().text);
      continue;
    }
    if (response->body_error) {
      last = fail("could not read the update feed " + url + ": " + *response->body_error);
      continue;
    }
    // Ends the search with "nothing offered", even if an earlier endpoint failed: with a 500 from
    // the first and a 204 from the second, the result is an empty value and no error.
    if (response->status == 204) return std::optional<UpdateRelease>();
    if (response->status != 200) {
      last = fail("the update feed " + url + " answered with status " + std::to_string(response->status));
      continue;
    }
    // From here on this endpoint decides. A malformed feed is returned as an error at once, and
    // the endpoints after it are not asked.
    auto feed = read_feed(response->body);
    if (!feed) return feed.error();
    auto offered = parse_semantic_version(feed->version);
    if (!offered)
      return fail("invalid update feed: the version " + feed->version + " is not a semantic version");
    // Comes before the date and the package address are looked at, so mistakes in those do not
    // matter while the feed offers nothing newer.
    if (!comparator_(current_version_, *offered)) return std::optional<UpdateRelease>();
    UpdateRelease release;
    release.version = feed->version;
    release.current_version = current_version_text_;
    release.notes = feed->notes;
    if (feed->pub_date) {
      auto date = parse_release_date(*feed->pub_date);
      if (!date) return fail("invalid update feed: " + date.error().text);
      release.date = *date;
    }
    // `download_and_install` relies on this check, as it passes the address on to the HTTP client
    // as it finds it.
    if (auto checked = check_https_address(feed->url, "update package address"); !checked)
      return fail("invalid update feed: " + checked.error().text);
    release.download_url = feed->url;
    release.signature = feed->signature;
    return std::optional<UpdateRelease>(std::move(release));
  }
  return last;
}

Result<void> Updater::download_and_install(const UpdateRelease& release, const Progress& progress) const {
  // Held until the function returns, so a second install reads the program file's permissions only
  // after the first one has finished with it.
  std::lock_guard serial(install_lock());
  if (install_target_.empty()) return fail("the program's own path is unknown, so it cannot be replaced");
  // The checks that need no network come first: a bad signature text, a foreign key or an
  // unreadable program file ends the install before a temporary file exists.
  auto signature = read_release_signature(release, key_);
  if (!signature) return signature.error();

  const std::filesystem::path target(install_target_);
  auto target_info = sys::stat(target);
  if (!target_info)
    return fail("could not read the program file " + target.string() + ": " +
                error_text(target_info.error()));
  auto created = create_beside(target);
  if (!created) return created.error();
  UniqueFile file = std::move(*created);
  // The way out for each failure between creating the temporary file and renaming it: closes it,
  // removes it and passes the text on. After the rename the temporary name is gone, so the last
  // step reports its failure directly.
  auto give_up = [&](std::string text) -> Result<void> {
    file.fd.reset();
    ignore_result(
        sys::unlink(file.path),
        "the failure reported is the step's own; a leftover temporary is replaced by the next download");
    return fail(std::move(text));
  };

  const HttpClientOptions options{.user_agent = "zentravo-desktop/" + current_version_text_,
                                  .time_limit = download_time_limit};
  auto digest = download_package(release.download_url, options, file.fd.get(), progress);
  if (!digest) return give_up(digest.error().text);
  // Must stay ahead of put_in_place, which closes the descriptor used here and makes the package
  // the program.
  if (auto verified = verify_package(key_, *signature, file.fd.get(), *digest); !verified)
    return give_up(verified.error().text);
  // The new program keeps the old one's permissions, its executable bits above all.
  if (auto placed = put_in_place(file, target, target_info->permissions); !placed)
    return give_up(placed.error().text);
  // The new program is in place; a failure here only means the rename may not survive a crash.
  if (auto flushed = flush_folder_of(target); !flushed)
    return fail("could not flush the program's folder: " + error_text(flushed.error()));
  return {};
}

}  // namespace zentravo::platform
