/*
 * Turns a page's channel name and download base into an updater and runs its check or its
 * installation. Both commands go through with_offered_release, which reads the arguments on the
 * calling thread and does the rest on the update pool. There the endpoint is validated and built
 * first, then the updater, then the release is looked up, and a failure at one step ends the call
 * with that step's error. No updater or release is kept between calls, so an installation repeats
 * the check.
 */
#include "shell/channel_update.hpp"

#include <atomic>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdio>

#include "backend/backend_url.hpp"
#include "commands/command_frame.hpp"
#include "common/json_writer.hpp"
#include "common/text.hpp"

namespace zentravo::shell {
namespace {

constexpr std::string_view kTaskFailure = "channel update task failed: ";

// The name becomes one path segment of the endpoint, so slashes, dots, percent signs and braces
// are refused, as are capitals. The length limit is 40 characters inclusive.
bool valid_channel_name(std::string_view channel) {
  if (channel.empty() || channel.size() > 40) return false;
  for (char c : channel) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// The service domain itself or a name under it; a look-alike that merely ends with its letters is not.
bool under_service_domain(std::string_view host) {
  // With a domain "a.com", "x.a.com" passes because the character before the suffix is a dot.
  // "xya.com" has a "y" there and fails, and ".a.com" fails the length test because nothing
  // precedes its dot.
  const std::string_view domain = backend::kMakerDomain;
  if (host == domain) return true;
  return host.size() > domain.size() + 1 && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

// Keeps the last two digits, so 7 gives "07" and 123 would give "23".
std::string two_digits(unsigned value) {
  char out[3] = {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10), '\0'};
  return out;
}

// Pads to nine digits before trimming zeros on the right, so 120000000 gives "12" and 5000000
// gives "005". One digit is left in place, which makes zero "0".
std::string fraction_digits(std::uint32_t nanosecond) {
  char digits[10];
  std::snprintf(digits, sizeof digits, "%09u", static_cast<unsigned>(nanosecond % 1000000000));
  std::string text(digits);
  while (text.size() > 1 && text.back() == '0') text.pop_back();
  return text;
}

void emit_progress(platform::App& app, std::uint64_t downloaded, std::optional<std::uint64_t> total,
                   std::string_view phase) {
  try {
    app.emit_json(kUpdateProgressEvent, update_progress_json(downloaded, total, phase));
  } catch (...) {
    // A lost progress event must not stop the download it reports on; the next one shows the progress.
  }
}

struct ChannelArguments {
  std::string base_url;
  std::string channel;
};

Result<ChannelArguments> read_arguments(const platform::Invocation& call) {
  auto base_url = commands::text_argument(call, "baseUrl");
  if (!base_url) return base_url.error();
  auto channel = commands::text_argument(call, "channel");
  if (!channel) return channel.error();
  return ChannelArguments{std::move(*base_url), std::move(*channel)};
}

}  // namespace

// The channel is checked before the base, so a call with both wrong reports the channel. The host
// rule runs before the text is rebuilt, and the error quotes the base as the caller wrote it.
Result<std::string> channel_update_endpoint(std::string_view base_url, std::string_view channel) {
  if (!valid_channel_name(channel)) return fail("invalid channel name: " + std::string(channel));
  auto parsed = boost::urls::parse_absolute_uri(base_url);
  if (!parsed) return fail("invalid download base: " + parsed.error().message());
  // The parse result is a view into base_url; this owned copy is what the edits below change.
  boost::urls::url url(*parsed);
  if (!url.has_authority() || url.encoded_host().empty()) return fail("download base has no host");
  // Hosts compare in lower case, as the request will name them; an escaped host could compare one way
  // here and resolve another way later.
  const std::string host = ascii_lowercase(std::string(url.encoded_host()));
  const bool escaped = host.find('%') != std::string::npos;
  if (url.scheme_id() != boost::urls::scheme::https || escaped || !under_service_domain(host)) {
    return fail("download base not allowed: " + std::string(base_url));
  }
  url.normalize_scheme();
  url.set_encoded_host(host);
  if (url.has_port() && (url.port().empty() || url.port_number() == 443)) url.remove_port();
  std::string base(url.buffer());
  while (base.ends_with('/')) base.pop_back();
  return base + "/update/" + std::string(channel) + "/{{target}}/{{arch}}/{{current_version}}";
}

// Compares field by field because semantic-version precedence ignores build metadata: 1.2.0+7 and
// 1.2.0+8 rank equal there but count as an update here.
bool is_channel_update(const SemanticVersion& current, const SemanticVersion& offered) {
  return !(current.major == offered.major && current.minor == offered.minor &&
           current.patch == offered.patch && current.pre_release == offered.pre_release &&
           current.build == offered.build);
}

std::string release_date_text(const platform::ReleaseDate& date) {
  std::string out;
  if (date.year < 0) out += '-';
  // Negating in unsigned arithmetic is defined even for the smallest value of a signed type. The
  // sign is already written, and the digits are padded to four, so year 33 becomes "0033".
  const std::uint64_t year =
      date.year < 0 ? 0 - static_cast<std::uint64_t>(date.year) : static_cast<std::uint64_t>(date.year);
  std::string year_digits = std::to_string(year);
  if (year_digits.size() < 4) year_digits.insert(0, 4 - year_digits.size(), '0');
  out += year_digits + "-" + two_digits(date.month) + "-" + two_digits(date.day) + " ";
  // The hour is deliberately left unpadded, unlike the minute and second.
  out += std::to_string(date.hour) + ":" + two_digits(date.minute) + ":" + two_digits(date.second) + ".";
  out += fraction_digits(date.nanosecond);
  const std::int64_t offset = date.offset_seconds;
  // The sign is printed separately, so the parts come from the magnitude: -19800 gives 5, 30 and
  // 0, written " -05:30:00".
  const auto magnitude = static_cast<unsigned>(offset < 0 ? -offset : offset);
  out += offset < 0 ? " -" : " +";
  out +=
      two_digits(magnitude / 3600) + ":" + two_digits(magnitude / 60 % 60) + ":" + two_digits(magnitude % 60);
  return out;
}

std::string channel_update_json(const platform::UpdateRelease& release) {
  std::string out;
  JsonObjectWriter update(out);
  update.string("version", release.version);
  update.string("currentVersion", release.current_version);
  update.string_or_null("body", release.notes);
  update.string_or_null(
      "date", release.date ? std::optional<std::string>(release_date_text(*release.date)) : std::nullopt);
  update.close();
  return out;
}

std::string update_progress_json(std::uint64_t downloaded, std::optional<std::uint64_t> total,
                                 std::string_view phase) {
  std::string out;
  JsonObjectWriter progress(out);
  progress.u64("downloaded", downloaded);
  progress.u64_or_null("total", total);
  progress.string("phase", phase);
  progress.close();
  return out;
}

Result<platform::Updater> build_channel_updater(const platform::App& app, std::string_view base_url,
                                                std::string_view channel) {
  auto endpoint = channel_update_endpoint(base_url, channel);
  if (!endpoint) return endpoint.error();
  const auto& context = app.context();
  // Static, so a reference to it outlives this call. It stands in when the settings have no
  // "updater" entry.
  static const nlohmann::ordered_json kNoSettings = nlohmann::ordered_json::object();
  const auto settings = context.plugin_settings.is_object() ? context.plugin_settings.find("updater")
                                                            : context.plugin_settings.end();
  platform::UpdaterBuilder builder(settings != context.plugin_settings.end() ? *settings : kNoSettings,
                                   context.version.empty() ? std::string("0.1.0") : context.version,
                                   context.executable_path);
  // The template's braces are not URL characters; a URL's text form carries them escaped.
  std::string escaped = *endpoint;
  // Each replacement contains no brace, so searching again from the same position moves forward
  // and ends. The escaped copy serves only the syntax check; the builder gets the endpoint with
  // its braces.
  for (std::size_t at = escaped.find_first_of("{}"); at != std::string::npos;
       at = escaped.find_first_of("{}", at))
    escaped.replace(at, 1, escaped[at] == '{' ? "%7B" : "%7D");
  if (auto parsed = boost::urls::parse_absolute_uri(escaped); !parsed)
    return fail("invalid update endpoint: " + parsed.error().message());
  if (auto set = builder.set_endpoints({*endpoint}); !set) return set.error();
  // Has to be set before build, which consumes the builder.
  builder.set_version_comparator(is_channel_update);
  return std::move(builder).build();
}

namespace {

// The channel's updater and the release it offers, if any: the first steps of both commands.
struct OfferedRelease {
  // Kept beside the release so that an installation uses the same updater that found it.
  platform::Updater updater;
  std::optional<platform::UpdateRelease> release;
};

Result<OfferedRelease> offered_release(const platform::App& app, const ChannelArguments& arguments) {
  auto updater = build_channel_updater(app, arguments.base_url, arguments.channel);
  if (!updater) return updater.error();
  auto release = updater->check(app.update_checks_stop());
  if (!release) return release.error();
  return OfferedRelease{std::move(*updater), std::move(*release)};
}

// Runs `then` on the update pool with the release the call's channel offers; with none offered, the
// answer is null.
template <class Then>
void with_offered_release(platform::Invocation& call, Then then) {
  auto arguments = read_arguments(call);
  if (!arguments) return call.resolver.reject(arguments.error().text);
  // Taken before the call is moved into the pool task, which captures the app and the arguments by
  // value because this function's locals may be gone when it runs.
  auto app = call.app;
  commands::run_on_update_pool(
      std::move(call),
      [app, arguments = std::move(*arguments), then]() -> Result<commands::JsonText> {
        auto offered = offered_release(*app, arguments);
        if (!offered) return offered.error();
        if (!offered->release) return commands::json_null();
        return then(*app, *offered);
      },
      kTaskFailure);
}

}  // namespace

void check_channel_update(platform::Invocation& call) {
  with_offered_release(call, [](platform::App&, OfferedRelease& offered) -> Result<commands::JsonText> {
    return commands::JsonText{channel_update_json(*offered.release)};
  });
}

// Installs what the channel offers at this moment, which may differ from what an earlier check
// reported. The answer is the installed version as a JSON string, or null when nothing is offered.
void install_channel_update(platform::Invocation& call) {
  with_offered_release(call, [](platform::App& app, OfferedRelease& offered) -> Result<commands::JsonText> {
    const std::string version = offered.release->version;
    // Shared by both callbacks; the download may call them from a thread of its own.
    std::atomic<std::uint64_t> downloaded{0};
    platform::Updater::Progress progress;
    // fetch_add returns the sum before this chunk, so the length is added again: chunks of 100 and
    // 50 report 100 and 150. The callbacks hold references to locals and must not run after this
    // function returns.
    progress.on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
      emit_progress(app, downloaded.fetch_add(length) + length, total, "downloading");
    };
    // The final byte count is repeated here, with the total sent as null.
    progress.on_downloaded = [&] { emit_progress(app, downloaded.load(), std::nullopt, "installing"); };
    if (auto installed = offered.updater.download_and_install(*offered.release, progress); !installed)
      return installed.error();
    std::string out;
    append_json_string(out, version);
    return commands::JsonText{std::move(out)};
  });
}

}  // namespace zentravo::shell
