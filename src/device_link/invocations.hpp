#pragma once
// What this device answers when the web app invokes a method over the link: the checks an invocation
// passes in order, the methods it carries out, and the recent-invoke cache that gives a repeated
// invocation id the answer it got the first time.
//
// Thread affinity: any thread unless a function says otherwise.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "device_link/frames.hpp"
#include "device_link/link_state.hpp"

namespace zentravo::device_link {

// The methods this device carries out, in the order `device.describe` lists them.
nlohmann::json build_supported_methods();

// Drops every entry at least `retention` old at `now`; the rest keep their order.
void prune_invoke_cache(InvokeResultCache& cache, std::uint64_t now, std::uint64_t retention);
// The stored `result` frame for this invocation id, after pruning with `now`.
std::optional<std::string> find_cached_result(DeviceLinkShared& link, const std::string& invoke_id,
                                              std::uint64_t now);
// Replaces any entry with the same id by this one at the end, pruning with `now` first and dropping the
// oldest beyond the cache's capacity.
void store_invoke_result(DeviceLinkShared& link, const std::string& invoke_id, std::uint64_t now,
                         std::string frame);

// Moves the terminal to another channel, saving the terminal history and announcing the change; the
// terminal's id, or the terminal operations' own error text. A channel it already has changes nothing.
// Blocks on the history file: call it on the blocking pool.
Result<std::string> set_terminal_channel(DeviceLinkShared& link, const std::string& terminal_id,
                                         const std::string& channel_id);

// The encoded `result` frame that answers an invocation the session has accepted (after `welcome`,
// in the session's own generation), `now` being the link clock's reading when it arrived. A repeated id
// gets its stored frame unchanged. Fails with the encoder's text. Runs the channel change on the link's
// blocking pool; holds no lock across a wait.
boost::asio::awaitable<Result<std::string>> answer_invocation(std::shared_ptr<DeviceLinkShared> link,
                                                              inbound::Invoke invoke, std::uint64_t now);

}  // namespace zentravo::device_link
