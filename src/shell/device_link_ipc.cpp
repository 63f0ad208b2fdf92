/*
 * Adapts the device-link commands to IPC calls. Each function checks its arguments and rejects the
 * call on the first bad one, before any coroutine exists. The status query answers before it
 * returns; the others go through spawn_command, which takes the resolver out of the call and
 * answers when the coroutine ends. Both ways share one conversion of a result into an answer.
 */
#include "shell/device_link_ipc.hpp"

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <memory>

#include "commands/command_frame.hpp"
#include "commands/provider_info.hpp"
#include "common/exception_text.hpp"
#include "common/log.hpp"
#include "common/secret.hpp"
#include "device_link/commands.hpp"
#include "platform/desktop/app.hpp"

namespace zentravo::shell {
namespace {

using device_link::DeviceLinkStatus;

void answer(platform::Resolver& resolver, const Result<DeviceLinkStatus>& outcome) {
  if (!outcome) return resolver.reject(outcome.error().text);
  std::string out;
  device_link::write_device_link_status(*outcome, out);
  resolver.resolve_json(std::move(out));
}

// Runs the command on the app's runtime; whatever it ends with, the call gets one answer.
void spawn_command(platform::Invocation& call, boost::asio::awaitable<Result<DeviceLinkStatus>> command) {
  // The caller's Invocation may be gone before the coroutine ends, so the completion handler needs
  // its own hold on the resolver. From here on the caller must not answer through `call`.
  auto resolver = std::make_shared<platform::Resolver>(std::move(call.resolver));
  // Copied for the same reason: the log line below is written after this function has returned.
  auto name = call.command;
  boost::asio::co_spawn(call.app->runtime(), std::move(command),
                        [resolver, name](std::exception_ptr failure, Result<DeviceLinkStatus> outcome) {
                          // The outcome carries a result only when no exception ended the
                          // coroutine, so the exception is looked at first.
                          if (!failure) return answer(*resolver, outcome);
                          try {
                            // Rethrown only to make it the current exception, which
                            // describe_current_exception reads.
                            std::rethrow_exception(failure);
                          } catch (...) {
                            const std::string text = describe_current_exception();
                            log_problem("device link", "command " + name + " failed: " + text);
                            resolver->reject("command failed: " + text);
                          }
                        });
}

}  // namespace

void device_link_status(platform::Invocation& call, std::shared_ptr<device_link::DeviceLinkShared> link) {
  answer(call.resolver, device_link::device_link_status(*link));
}

void device_link_set_enabled(platform::Invocation& call,
                             std::shared_ptr<device_link::DeviceLinkShared> link) {
  auto enabled = commands::bool_argument(call, "enabled");
  if (!enabled) return call.resolver.reject(enabled.error().text);
  spawn_command(call, device_link::device_link_set_enabled(std::move(link), *enabled));
}

void device_link_rename_device(platform::Invocation& call,
                               std::shared_ptr<device_link::DeviceLinkShared> link) {
  auto name = commands::text_argument(call, "name");
  if (!name) return call.resolver.reject(name.error().text);
  spawn_command(call, device_link::device_link_rename_device(std::move(link), std::move(*name)));
}

void device_link_refresh_capabilities(platform::Invocation& call,
                                      std::shared_ptr<device_link::DeviceLinkShared> link) {
  // The detector captures nothing, so it can be kept and called after this function has returned.
  device_link::ProviderDetector detect = [](terminals::TerminalRuntime& runtime) {
    return commands::detect_providers(runtime);
  };
  spawn_command(call, device_link::device_link_refresh_capabilities(std::move(link), std::move(detect)));
}

void device_link_bind_principal(platform::Invocation& call,
                                std::shared_ptr<device_link::DeviceLinkShared> link) {
  auto url = commands::text_argument(call, "apiBaseUrl");
  if (!url) return call.resolver.reject(url.error().text);
  auto token = commands::text_argument(call, "accessToken");
  if (!token) return call.resolver.reject(token.error().text);
  auto channel = commands::optional_text_argument(call, "channel");
  if (!channel) {
    // This is the one early exit that already holds a token, so it is wiped before its memory is
    // released. On success the token moves on into the command.
    wipe_secret(*token);
    return call.resolver.reject(channel.error().text);
  }
  spawn_command(call, device_link::device_link_bind_principal(std::move(link), std::move(*url),
                                                              std::move(*token), std::move(*channel)));
}

void device_link_clear_principal(platform::Invocation& call,
                                 std::shared_ptr<device_link::DeviceLinkShared> link) {
  spawn_command(call, device_link::device_link_clear_principal(std::move(link)));
}

}  // namespace zentravo::shell
