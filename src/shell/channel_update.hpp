#pragma once
// Channel updates: the front end names a release channel and a download base, asks whether the channel
// offers a version other than the running one, and installs it while progress events report the
// download. Each call builds its own updater from the configuration and the call's arguments.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/semver.hpp"
#include "platform/desktop/app.hpp"
#include "platform/desktop/ipc.hpp"
#include "platform/desktop/updater.hpp"

namespace zentravo::shell {

inline constexpr std::string_view kUpdateProgressEvent = "desktop-update://progress";

// The updater's endpoint for `channel` under `base_url`, after the checks of the channel name and the
// download base, with their error texts. The template variables stay in the text, braces included.
Result<std::string> channel_update_endpoint(std::string_view base_url, std::string_view channel);

// Any version other than the running one is an update, a lower one too: a channel that goes back to an
// older release takes its installations back with it. Build metadata counts.
bool is_channel_update(const SemanticVersion& current, const SemanticVersion& offered);

// "2025-01-31 9:30:00.0 +00:00:00", the form the front end shows a release date in.
std::string release_date_text(const platform::ReleaseDate& date);

// The `ChannelUpdate` answer of a check.
std::string channel_update_json(const platform::UpdateRelease& release);

// The progress event's payload; `total` is null when unknown.
std::string update_progress_json(std::uint64_t downloaded, std::optional<std::uint64_t> total,
                                 std::string_view phase);

// A ready updater for the channel, or the first failing check's text. Any thread.
Result<platform::Updater> build_channel_updater(const platform::App& app, std::string_view base_url,
                                                std::string_view channel);

// The IPC commands. Each reads `baseUrl`, then `channel`, and does its work on the blocking pool.
void check_channel_update(platform::Invocation& call);
void install_channel_update(platform::Invocation& call);

}  // namespace zentravo::shell
