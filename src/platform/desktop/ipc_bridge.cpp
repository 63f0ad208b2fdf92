#include "platform/desktop/ipc_bridge.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <bit>
#include <optional>
#include <utility>
#include <variant>

#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "common/result.hpp"
#include "platform/desktop/asset_scheme.hpp"
#include "platform/desktop/command_access.hpp"
#include "platform/desktop/webview_host.hpp"
#include "platform/desktop/webview_random.hpp"

namespace zentravo::platform {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";
// Snippets are joined into scripts of about this size, so a burst of output costs few evaluations
// without building one script of unbounded size.
constexpr std::size_t kScriptChunk = 1 << 20;

std::string acl_refusal(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

// The bridge script names each page with 32 lower-case hex digits; nothing else is taken, since the id
// goes back into the page inside the snippets' quotes.
bool is_page_id(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Why a message is dropped unread: it comes from a page outside the application, or lacks this start's
// invoke key. None when it may be read.
const char* refuse_unkeyed(std::string_view text, std::string_view page_uri, const std::string& invoke_key) {
  if (!page_uri.starts_with(kAppOrigin)) return "dropped a message from a page outside the application";
  // The bridge script ends every message with the key, so the key is checked before the message is read.
  const std::string tail = ",\"key\":\"" + invoke_key + "\"}";
  if (text.size() < tail.size() ||
      CRYPTO_memcmp(text.data() + text.size() - tail.size(), tail.data(), tail.size()) != 0) {
    return "dropped a message without this start's invoke key";
  }
  return nullptr;
}

// Whom a call's reply goes to.
struct CallAddress {
  std::uint64_t id = 0;
  std::string page;
};

// The call's id and page, or why the message is dropped: without them there is no one to answer.
std::variant<CallAddress, const char*> read_call_address(const ParsedCallText& parsed) {
  const Json& message = parsed.value;
  if (message.is_discarded() || !message.is_object()) return "dropped a malformed message";
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_unsigned()) return "dropped a message without a call id";
  // Which of two ids to answer cannot be told, and the bridge script never writes one twice.
  if (parsed.repeats("/id")) return "dropped a message that names its call id twice";
  auto page = message.find("page");
  if (page == message.end() || !page->is_string() || !is_page_id(page->get_ref<const std::string&>())) {
    return "dropped a message without its page id";
  }
  return CallAddress{id->get<std::uint64_t>(), page->get<std::string>()};
}

struct CallBody {
  std::string command;
  Json args;
  std::vector<std::string> repeated_members;
};

// The command and its arguments (taken out of `parsed`), or the refusal the call is answered with.
std::variant<CallBody, std::string> read_call_body(ParsedCallText& parsed) {
  Json& message = parsed.value;
  auto cmd = message.find("cmd");
  auto args = message.find("args");
  if (cmd == message.end() || !cmd->is_string()) return std::string("the command name must be a string");
  CallBody body;
  body.command = cmd->get<std::string>();
  if (auto refusal = repeated_member_refusal(body.command, parsed)) return std::move(*refusal);
  if (args == message.end() || args->is_null()) {
    body.args = Json::object();
  } else if (args->is_object()) {
    if (auto refusal = too_deep_argument_refusal(body.command, *args)) return std::move(*refusal);
    body.args = std::move(*args);
    body.repeated_members = parsed.repeated_within("/args");
  } else {
    return invalid_args_error(body.command, "args", "expected an object");
  }
  return body;
}

}  // namespace

// The channel target of one page: a call's channels send through it, so their messages name the page
// that asked for them and are refused once that page has been left.
class IpcBridge::PageChannels final : public Frontend {
 public:
  PageChannels(std::weak_ptr<IpcBridge> bridge, std::string page)
      : bridge_(std::move(bridge)), page_(std::move(page)) {}

  void emit_event(const std::string& name, const std::string& payload_json) override {
    if (auto bridge = bridge_.lock()) bridge->emit_event(name, payload_json);
  }
  void send_channel(std::uint64_t channel_id, std::uint64_t index, const std::string& message_json) override {
    ignore_result(offer_channel(channel_id, index, message_json),
                  "a message whose page was left, or fell too far behind, has nowhere else to go");
  }
  bool offer_channel(std::uint64_t channel_id, std::uint64_t index,
                     const std::string& message_json) override {
    auto bridge = bridge_.lock();
    return bridge && bridge->offer_page_channel(&page_, channel_id, index, message_json);
  }
  bool offer_channel_bytes(std::uint64_t channel_id, std::uint64_t index, const std::string& message_json,
                           const ChannelBytes& payload) override {
    auto bridge = bridge_.lock();
    return bridge && bridge->offer_page_channel_bytes(&page_, channel_id, index, message_json, payload);
  }
  const std::string& page() const { return page_; }

 private:
  std::weak_ptr<IpcBridge> bridge_;
  const std::string page_;
};

std::string js_string_literal(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

Result<std::shared_ptr<IpcBridge>> IpcBridge::create(Config config) {
  BridgeSecrets secrets;
  auto key = random_hex(16);
  if (!key) return key.error();
  auto token = random_hex(16);
  if (!token) return token.error();
  auto name = random_hex(8);
  if (!name) return name.error();
  auto stream = random_hex(16);
  if (!stream) return stream.error();
  secrets.stream_token = std::move(*stream);
  secrets.invoke_key = std::move(*key);
  secrets.reply_token = std::move(*token);
  secrets.internal_name = "__zentravo_" + *name;
  return std::shared_ptr<IpcBridge>(new IpcBridge(std::move(config), std::move(secrets)));
}

IpcBridge::IpcBridge(Config config, BridgeSecrets secrets)
    : config_(std::move(config)), secrets_(std::move(secrets)) {}

std::string IpcBridge::script() const {
  return bridge_script(secrets_, stream_url());
}

std::string IpcBridge::stream_url() const {
  return std::string(kAppOrigin) + std::string(kStreamPath) + secrets_.stream_token;
}

void IpcBridge::on_message(std::string_view text, std::string_view page_uri) {
  if (closed_) return;
  if (const char* dropped = refuse_unkeyed(text, page_uri, secrets_.invoke_key))
    return log_problem("ipc", dropped);
  ParsedCallText parsed = parse_call_text(text);
  auto address = read_call_address(parsed);
  if (const char* const* dropped = std::get_if<const char*>(&address)) return log_problem("ipc", *dropped);
  Call call;
  call.id = std::get<CallAddress>(address).id;
  call.page = std::move(std::get<CallAddress>(address).page);
  if (!enter_page(call.page)) {
    log_problem("ipc", "dropped a message from a page that has been left");
    return;
  }
  auto body = read_call_body(parsed);
  if (auto* refusal = std::get_if<std::string>(&body)) {
    reply(call.page, call.id, false, write_json(Json(*refusal)));
    return;
  }
  auto& read = std::get<CallBody>(body);
  call.command = std::move(read.command);
  call.args = std::move(read.args);
  call.repeated_members = std::move(read.repeated_members);

  if (!open_) {
    held_.push_back(std::move(call));
    return;
  }
  dispatch(std::move(call));
}

bool IpcBridge::enter_page(const std::string& page) {
  if (left_pages_.contains(page)) return false;
  StreamReply waiting;
  {
    std::lock_guard guard(outbox_lock_);
    if (page == page_ || closed_) return !closed_;
    if (!page_.empty()) left_pages_.insert(page_);
    page_ = page;
    // What waits for the page before is dropped. Its channel numbers start again at 1 on this page, so
    // their counts and refusals start afresh too.
    std::erase_if(outbox_, [](const Outgoing& outgoing) { return outgoing.channel.has_value(); });
    stream_outbox_.clear();
    stream_shares_.clear();
    channel_backlog_.clear();
    refused_channels_.clear();
    waiting = std::exchange(stream_reply_, nullptr);
  }
  // The channels of the page before lose their target, so their senders stop.
  page_channels_ = std::make_shared<PageChannels>(weak_from_this(), page);
  if (waiting) waiting({});
  return true;
}

void IpcBridge::open() {
  open_ = true;
  auto held = std::exchange(held_, {});
  for (auto& call : held) {
    if (closed_) return;
    dispatch(std::move(call));
  }
}

void IpcBridge::close() {
  held_.clear();
  StreamReply waiting;
  {
    std::lock_guard guard(outbox_lock_);
    closed_ = true;
    outbox_.clear();
    stream_outbox_.clear();
    stream_shares_.clear();
    channel_backlog_.clear();
    waiting = std::exchange(stream_reply_, nullptr);
  }
  // The page's open request ends empty rather than hang on a bridge that is gone.
  if (waiting) waiting({});
}

void IpcBridge::dispatch(Call call) {
  auto reject = [&](const std::string& text) { reply(call.page, call.id, false, write_json(Json(text))); };
  auto app = config_.app.lock();
  if (!app) {
    reject("the application has ended");
    return;
  }

  std::optional<std::vector<ScopeRef>> plugin_scopes;
  if (call.command.starts_with(kPluginPrefix)) {
    const auto& acl = app->context().access_control;
    auto admitted =
        acl ? acl->check_command(call.command, config_.window_label, config_.webview_label, Origin::local)
            : Result<std::vector<ScopeRef>>(fail(acl_refusal(call.command)));
    if (!admitted) {
      reject(admitted.error().text);
      return;
    }
    plugin_scopes = std::move(*admitted);
  }

  std::weak_ptr<IpcBridge> self = weak_from_this();
  const auto id = call.id;
  Invocation invocation{call.command,
                        std::move(call.args),
                        Resolver(
                            [self, id, page = call.page](bool ok, std::string json) {
                              if (auto bridge = self.lock()) bridge->reply(page, id, ok, json);
                            },
                            [self, id, page = call.page](std::string json, std::string bytes) {
                              if (auto bridge = self.lock()) bridge->reply_with_bytes(page, id, json, bytes);
                            }),
                        app,
                        {},
                        std::move(call.repeated_members),
                        // A call held past a page change keeps the target of its own page, now gone.
                        page_channels_ && page_channels_->page() == call.page
                            ? std::weak_ptr<Frontend>(page_channels_)
                            : std::weak_ptr<Frontend>(std::make_shared<PageChannels>(self, call.page))};
  bool handled = false;
  // An admitted plug-in operation without a service behind it is an unknown command.
  const bool has_handler =
      plugin_scopes ? static_cast<bool>(config_.plugin_dispatch) : static_cast<bool>(config_.dispatch);
  if (has_handler) {
    try {
      handled = plugin_scopes ? config_.plugin_dispatch(std::move(invocation), *plugin_scopes)
                              : config_.dispatch(std::move(invocation));
    } catch (const std::exception& e) {
      log_problem("ipc", "command " + call.command + " failed: " + e.what());
      handled = true;  // the dropped resolver has answered
    } catch (...) {
      log_problem("ipc", "command " + call.command + " failed");
      handled = true;
    }
  }
  // An unknown name leaves the invocation with us, its resolver unused.
  if (!handled) invocation.resolver.reject(command_not_found_error(call.command));
}

void IpcBridge::reply(const std::string& page, std::uint64_t id, bool ok, const std::string& json) {
  std::string snippet = "window[\"" + secrets_.internal_name + "\"](\"" + secrets_.reply_token +
                        "\",\"r\",\"" + page + "\"," + std::to_string(id) + (ok ? ",true," : ",false,") +
                        js_string_literal(json) + ");";
  bool post = false;
  {
    std::lock_guard guard(outbox_lock_);
    if (closed_ || page != page_) return;
    outbox_.push_back(Outgoing{std::move(snippet), std::nullopt});
    post = !std::exchange(flush_posted_, true);
  }
  if (post) post_flush();
}

void IpcBridge::reply_with_bytes(const std::string& page, std::uint64_t id, const std::string& json,
                                 const std::string& bytes) {
  bool post = false;
  {
    std::lock_guard guard(outbox_lock_);
    if (closed_ || page != page_) return;
    pack_stream_message(stream_outbox_, kStreamReplyChannel, id, json, bytes);
    post = !std::exchange(flush_posted_, true);
  }
  if (post) post_flush();
}

void IpcBridge::emit_event(const std::string& name, const std::string& payload_json) {
  deliver("window[\"" + secrets_.internal_name + "\"](\"" + secrets_.reply_token + "\",\"e\"," +
          js_string_literal(name) + "," + js_string_literal(payload_json) + ");");
}

void IpcBridge::send_channel(std::uint64_t channel_id, std::uint64_t index, const std::string& message_json) {
  ignore_result(offer_channel(channel_id, index, message_json),
                "a message whose page was left, or fell too far behind, has nowhere else to go");
}

bool IpcBridge::offer_channel(std::uint64_t channel_id, std::uint64_t index,
                              const std::string& message_json) {
  return offer_page_channel(nullptr, channel_id, index, message_json);
}

bool IpcBridge::offer_channel_bytes(std::uint64_t channel_id, std::uint64_t index,
                                    const std::string& message_json, const ChannelBytes& payload) {
  return offer_page_channel_bytes(nullptr, channel_id, index, message_json, payload);
}

bool IpcBridge::offer_page_channel(const std::string* page, std::uint64_t channel_id, std::uint64_t index,
                                   const std::string& message_json) {
  std::string shown;
  {
    std::lock_guard guard(outbox_lock_);
    shown = page_;
  }
  if (shown.empty() || (page != nullptr && *page != shown)) return false;
  // The message goes in as the JSON value it is, which is also a script expression: the page takes it
  // with no second parse. It is built outside the lock, for the page read just now.
  std::string snippet = "window[\"" + secrets_.internal_name + "\"](\"" + secrets_.reply_token +
                        "\",\"c\",\"" + shown + "\"," + std::to_string(channel_id) + "," +
                        std::to_string(index) + "," + message_json + ");";
  bool post = false;
  {
    std::lock_guard guard(outbox_lock_);
    if (page_ != shown || !admit(channel_id, snippet.size())) return false;
    outbox_.push_back(Outgoing{std::move(snippet), channel_id});
    post = !std::exchange(flush_posted_, true);
  }
  if (post) post_flush();
  return true;
}

bool IpcBridge::offer_page_channel_bytes(const std::string* page, std::uint64_t channel_id,
                                         std::uint64_t index, const std::string& message_json,
                                         const ChannelBytes& payload) {
  bool post = false;
  {
    std::lock_guard guard(outbox_lock_);
    if (page_.empty() || (page != nullptr && *page != page_)) return false;
    const std::size_t before = stream_outbox_.size();
    const std::size_t size = kStreamHeaderBytes + message_json.size() + payload.bytes.size();
    if (!admit(channel_id, size)) return false;
    pack_stream_message(stream_outbox_, channel_id, index, message_json, payload.bytes);
    stream_shares_[channel_id] += stream_outbox_.size() - before;
    post = !std::exchange(flush_posted_, true);
  }
  if (post) post_flush();
  return true;
}

bool IpcBridge::admit(std::uint64_t channel_id, std::size_t bytes) {
  if (closed_) return false;
  if (refused_channels_.contains(channel_id)) return false;
  auto& backlog = channel_backlog_[channel_id];
  if (backlog + bytes > kChannelBacklogLimit) {
    if (backlog == 0) channel_backlog_.erase(channel_id);
    refused_channels_.insert(channel_id);
    log_problem("ipc", "channel " + std::to_string(channel_id) + " refused: the page fell " +
                           std::to_string(kChannelBacklogLimit) + " bytes behind");
    return false;
  }
  backlog += bytes;
  return true;
}

bool IpcBridge::take_stream(std::string_view address, StreamReply reply) {
  const std::string_view token = address.substr(0, address.find('/'));
  if (token.size() != secrets_.stream_token.size() ||
      CRYPTO_memcmp(token.data(), secrets_.stream_token.data(), token.size()) != 0) {
    return false;
  }
  // A page that has been left gets nothing, not even what waits for the page shown. Its request fails
  // rather than ends empty, so a page still running would ask again after a pause, not at once.
  const std::string page(token.size() < address.size() ? address.substr(token.size() + 1) : "");
  if (!is_page_id(page) || !enter_page(page)) return false;
  StreamReply older;
  {
    std::lock_guard guard(outbox_lock_);
    if (closed_) {
      older = std::move(reply);
    } else {
      older = std::exchange(stream_reply_, std::move(reply));
    }
  }
  // A page that reloaded left its request behind; it gets nothing, and the new page gets what waits.
  if (older) older({});
  answer_stream();
  return true;
}

void IpcBridge::answer_stream() {
  StreamReply reply;
  std::string body;
  {
    std::lock_guard guard(outbox_lock_);
    if (!stream_reply_ || stream_outbox_.empty()) return;
    reply = std::exchange(stream_reply_, nullptr);
    body = std::exchange(stream_outbox_, {});
    // The page has the batch now, so its bytes no longer count against their channels.
    for (const auto& [channel, bytes] : std::exchange(stream_shares_, {})) release(channel, bytes);
  }
  reply(std::move(body));
}

void IpcBridge::deliver(std::string snippet) {
  bool post = false;
  {
    std::lock_guard guard(outbox_lock_);
    if (closed_) return;
    outbox_.push_back(Outgoing{std::move(snippet), std::nullopt});
    post = !std::exchange(flush_posted_, true);
  }
  if (post) post_flush();
}

void IpcBridge::post_flush() {
  post_to_gtk([self = weak_from_this()] {
    if (auto bridge = self.lock()) bridge->flush();
  });
}

void IpcBridge::flush() {
  std::vector<Outgoing> batch;
  {
    std::lock_guard guard(outbox_lock_);
    batch = std::exchange(outbox_, {});
    flush_posted_ = false;
    if (closed_) return;
  }
  std::string script;
  std::unordered_map<std::uint64_t, std::size_t> handed;  // bytes per channel
  for (auto& outgoing : batch) {
    if (!script.empty() && script.size() + outgoing.snippet.size() > kScriptChunk) {
      if (config_.run_script) config_.run_script(script);
      script.clear();
    }
    script += outgoing.snippet;
    if (outgoing.channel) handed[*outgoing.channel] += outgoing.snippet.size();
  }
  if (!script.empty() && config_.run_script) config_.run_script(script);
  {
    // The page has the batch now, so its bytes no longer count against their channels.
    std::lock_guard guard(outbox_lock_);
    for (const auto& [channel, bytes] : handed) release(channel, bytes);
  }
  answer_stream();
}

void IpcBridge::release(std::uint64_t channel_id, std::size_t bytes) {
  auto found = channel_backlog_.find(channel_id);
  if (found == channel_backlog_.end()) return;
  found->second -= std::min(found->second, bytes);
  if (found->second == 0) channel_backlog_.erase(found);
}

void pack_stream_message(std::string& out, std::uint64_t channel_id, std::uint64_t index,
                         std::string_view message_json, std::string_view bytes) {
  const auto put_double = [&](std::uint64_t value) {
    const auto bits = std::bit_cast<std::uint64_t>(static_cast<double>(value));
    for (int shift = 0; shift < 64; shift += 8) out += static_cast<char>((bits >> shift) & 0xff);
  };
  const auto put_count = [&](std::size_t value) {
    const auto count = static_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((count >> shift) & 0xff);
  };
  out.reserve(out.size() + kStreamHeaderBytes + message_json.size() + bytes.size());
  put_double(channel_id);
  put_double(index);
  put_count(message_json.size());
  put_count(bytes.size());
  out += message_json;
  out += bytes;
}

}  // namespace zentravo::platform
