#pragma once
// The native end of the page's IPC: checks every message from the page, hands commands to the
// dispatcher, and carries replies, app events and channel messages back as script snippets. All three
// share one outbox in the order they were handed over, so an event emitted before a command answers
// reaches the page before that answer.
//
// Each load of the page names itself with a fresh random page id in every message and request. A page
// numbers its calls and channels from 1, so a reloaded page reuses the numbers of the page before it:
// replies and channel messages carry the page id of the call they belong to, those of a page that has
// been left are dropped here, and the page script ignores any that are not its own.
//
// Channel messages with bytes (terminal output) take another road: the page keeps one request open on the
// application's scheme, and the bytes come back in its body as they are, several messages at once. No
// Base64 and no evaluated script: a flood of output costs the page a buffer per batch rather than a
// script's text, its parse and a decoded copy. The page puts each channel's messages back in index order
// whichever road they took.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/result.hpp"
#include "platform/desktop/app.hpp"
#include "platform/desktop/bridge_script.hpp"
#include "platform/desktop/command_access.hpp"
#include "platform/desktop/ipc.hpp"

namespace zentravo::platform {

class IpcBridge final : public Frontend, public std::enable_shared_from_this<IpcBridge> {
 public:
  struct Config {
    std::weak_ptr<App> app;
    std::function<bool(Invocation&&)> dispatch;
    // Runs a plug-in operation the access control admitted, with the scope references of the grants
    // that admitted it; false when no service is behind the operation. GTK thread.
    std::function<bool(Invocation&&, std::span<const ScopeRef>)> plugin_dispatch;
    std::string window_label;
    std::string webview_label;
    // Runs a snippet in the page. GTK thread.
    std::function<void(const std::string& script)> run_script;
  };

  // Makes this start's invoke key and delivery secrets.
  static Result<std::shared_ptr<IpcBridge>> create(Config config);

  const BridgeSecrets& secrets() const { return secrets_; }
  // The script to inject into the application's pages.
  std::string script() const;
  // The address of the page's request for messages with bytes.
  std::string stream_url() const;

  // One message posted by a page whose top-level address is `page_uri`. GTK thread.
  void on_message(std::string_view text, std::string_view page_uri);
  // Setup has returned: calls held until now are dispatched, in arrival order. GTK thread.
  void open();
  // The window is going away: held calls are dropped, the page's open request is answered empty and
  // nothing more reaches the page. GTK thread.
  void close();

  // Frontend. Any thread.
  void emit_event(const std::string& name, const std::string& payload_json) override;
  void send_channel(std::uint64_t channel_id, std::uint64_t index, const std::string& message_json) override;
  // Holds a burst of a channel's messages until the page takes them; once a channel's messages waiting
  // to reach the page would pass `kChannelBacklogLimit` bytes, that channel is refused from then on.
  bool offer_channel(std::uint64_t channel_id, std::uint64_t index, const std::string& message_json) override;
  bool offer_channel_bytes(std::uint64_t channel_id, std::uint64_t index, const std::string& message_json,
                           const ChannelBytes& payload) override;

  // Answers the page's open request for messages with bytes: called with the body once some wait.
  using StreamReply = std::function<void(std::string body)>;
  // The page asks for the next batch of messages with bytes at `address`: the stream's token, "/" and its
  // page id. False when the token is not this bridge's or the page has been left. A request that comes
  // while another waits answers the older one empty. GTK thread.
  bool take_stream(std::string_view token, StreamReply reply);

  static constexpr std::size_t kChannelBacklogLimit = std::size_t{8} << 20;

 private:
  struct Call {
    std::uint64_t id = 0;
    std::string page;
    std::string command;
    Json args;
    std::vector<std::string> repeated_members;  // see Invocation::repeated_members
  };
  class PageChannels;

  IpcBridge(Config config, BridgeSecrets secrets);
  // Makes `page` the page the window shows, the first time it is heard from; false for a page that has
  // been left. Everything still waiting for the page before it is dropped. GTK thread.
  bool enter_page(const std::string& page);
  void dispatch(Call call);
  // Dropped when `page` is no longer the page shown.
  void reply(const std::string& page, std::uint64_t id, bool ok, const std::string& json);
  // A successful reply with bytes, on the page's stream (see kStreamReplyChannel). Never refused while
  // its page is shown: the call would otherwise wait forever.
  void reply_with_bytes(const std::string& page, std::uint64_t id, const std::string& json,
                        const std::string& bytes);
  // A channel message for `page`, or for the page shown when none is named; false when refused.
  bool offer_page_channel(const std::string* page, std::uint64_t channel_id, std::uint64_t index,
                          const std::string& message_json);
  bool offer_page_channel_bytes(const std::string* page, std::uint64_t channel_id, std::uint64_t index,
                                const std::string& message_json, const ChannelBytes& payload);
  // A snippet waiting for the page; channel messages count against their channel's backlog.
  struct Outgoing {
    std::string snippet;
    std::optional<std::uint64_t> channel;
  };

  void deliver(std::string snippet);
  bool admit(std::uint64_t channel_id, std::size_t bytes);    // under outbox_lock_
  void release(std::uint64_t channel_id, std::size_t bytes);  // under outbox_lock_
  void post_flush();
  void flush();
  void answer_stream();  // GTK thread

  Config config_;
  BridgeSecrets secrets_;
  bool open_ = false;                            // GTK thread
  std::vector<Call> held_;                       // GTK thread
  std::unordered_set<std::string> left_pages_;   // GTK thread
  std::shared_ptr<PageChannels> page_channels_;  // GTK thread; the shown page's channel target
  std::mutex outbox_lock_;
  std::string page_;  // the page shown, under outbox_lock_; empty before the first
  std::vector<Outgoing> outbox_;
  // Messages with bytes, packed as the page reads them, and each channel's share of them.
  std::string stream_outbox_;
  std::unordered_map<std::uint64_t, std::size_t> stream_shares_;
  StreamReply stream_reply_;                                        // called on the GTK thread only
  std::unordered_map<std::uint64_t, std::size_t> channel_backlog_;  // bytes not yet run in the page
  // A refused channel stays refused: the page delivers a channel's messages by index, and would wait
  // forever for the one that was left out.
  std::unordered_set<std::uint64_t> refused_channels_;
  bool flush_posted_ = false;
  bool closed_ = false;
};

// `text` as a JavaScript string literal that is also valid JSON; the line and paragraph separators are
// escaped too, so the literal stays one line in any engine.
std::string js_string_literal(std::string_view text);

// One message with bytes as the page reads it from the stream: the channel and index as little-endian
// doubles (exact below 2^53), the JSON's and the bytes' lengths as little-endian 32-bit counts, the JSON,
// the bytes.
inline constexpr std::size_t kStreamHeaderBytes = 24;
// A call's successful reply with bytes travels as a message of channel 0, its index the call's id: the
// page numbers its channels from 1.
inline constexpr std::uint64_t kStreamReplyChannel = 0;
void pack_stream_message(std::string& out, std::uint64_t channel_id, std::uint64_t index,
                         std::string_view message_json, std::string_view bytes);

}  // namespace zentravo::platform
