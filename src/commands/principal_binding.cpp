/*
 * Changes which principal key the terminals are bound to, as a chain of callbacks that share one
 * heap-held call. Both commands first reset the device link's principal, then check that terminals
 * are enabled. Binding goes on to verify the session on the network pool and derives the key from
 * the verified origin and user; clearing skips that step. Both then meet in `change_principal`,
 * which takes the change lock, and `set_terminal_principal` takes the operation lock inside it.
 * Code that needs both locks must keep that order.
 */
#include "commands/principal_binding.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <mutex>
#include <utility>

#include "backend/session_check.hpp"
#include "commands/command_frame.hpp"
#include "common/exception_text.hpp"
#include "common/json_writer.hpp"
#include "common/secret.hpp"
#include "device_link/link_state.hpp"
#include "terminals/runtime/terminal_guards.hpp"
#include "terminals/runtime/transitions/transition_executor.hpp"

namespace zentravo::commands {

// Commands are written over the runtime's own types and operations.
using namespace terminals;
namespace {

// One principal command while it passes from the asynchronous runtime to the pool and back.
struct PrincipalCall {
  // Moved in from the command's parameter, so once the state exists the answer has to go through
  // this resolver and no longer through the caller's `call`.
  platform::Invocation call;
  std::shared_ptr<TerminalRuntime> runtime;
};

// Waits for the principal-change lock without holding a thread, runs `set_terminal_principal` on the
// pool while holding it, releases it, then answers with `answer` (JSON text) or the failure.
void change_principal(std::shared_ptr<PrincipalCall> state, std::optional<std::string> next,
                      std::string answer) {
  auto& pool = state->call.app->blocking_pool();
  auto& lock = state->runtime->principal().change_lock();
  // The handler is bound to the pool's executor because the change blocks: it waits for the
  // operation lock and settles terminals. The lock is already held when the handler starts.
  lock.async_lock(boost::asio::bind_executor(
      pool.get_executor(), [state, next = std::move(next), answer = std::move(answer)]() mutable {
        Result<void> outcome;
        std::optional<std::string> fault;
        try {
          outcome = set_terminal_principal(*state->runtime, std::move(next));
        } catch (...) {
          // Kept as text instead of leaving the handler, so that the unlock below is reached on
          // this path too; otherwise later principal changes would wait forever.
          fault = describe_current_exception();
        }
        // Released before answering, so the next change need not wait for the answer to be
        // delivered.
        state->runtime->principal().change_lock().unlock();
        auto& resolver = state->call.resolver;
        if (fault) return resolver.reject(std::string(kPrincipalTaskFailure) + *fault);
        if (!outcome) return resolver.reject(outcome.error().text);
        resolver.resolve_json(std::move(answer));
      }));
}

}  // namespace

Result<void> set_terminal_principal(TerminalRuntime& runtime, std::optional<std::string> next) {
  const auto operation = runtime.begin_operation();
  // `next` is passed whole here because `bind` still needs it below. With key A bound and B
  // requested, A's terminals are settled and then B is bound. With no previous key, the settling
  // is skipped and B is bound at once; with neither key there is nothing to bind.
  auto start = runtime.principal().begin_change(next);
  if (!start) return start.error();
  if (start->unchanged) return {};
  if (start->previous_key) {
    // Settled with no owner's lock held; access stays closed meanwhile, so nothing reaches them.
    auto settled = settle_terminals_for_transition(runtime, start->previous_key,
                                                   TerminalStopReason::stopped_by_context_change);
    if (!settled) return settled.error();
  } else if (!next) {
    return {};
  }
  runtime.principal().bind(std::move(next));
  return {};
}

void terminal_bind_principal(platform::Invocation& call, std::shared_ptr<TerminalRuntime> runtime,
                             std::shared_ptr<device_link::DeviceLinkShared> link) {
  // Copied out before `call` is moved into the state, since the executor and the network pool are
  // still needed afterwards.
  auto app = call.app;
  auto api_base_url = text_argument(call, "apiBaseUrl");
  if (!api_base_url) return call.resolver.reject(api_base_url.error().text);
  auto access_token = text_argument(call, "accessToken");
  if (!access_token) return call.resolver.reject(access_token.error().text);

  auto state = std::make_shared<PrincipalCall>(PrincipalCall{std::move(call), std::move(runtime)});
  device_link::reset_device_link_principal(
      std::move(link), app->runtime().get_executor(),
      [app, state, url = std::move(*api_base_url), token = std::move(*access_token)]() mutable {
        // Runs after the link has been reset, so a call refused here has still let go of the
        // link's principal.
        if (auto enabled = ensure_terminals_enabled(state->runtime->enabled); !enabled) {
          wipe_secret(token);
          return state->call.resolver.reject(enabled.error().text);
        }
        // The session check waits on the network: on the network pool, holding no runtime lock.
        boost::asio::post(app->network_pool(), [state, url = std::move(url),
                                                token = std::move(token)]() mutable {
          try {
            auto verified = backend::verify_desktop_session(url, token, backend::kTerminalPrincipalUserAgent);
            // Wiped before the outcome is looked at, so the refusals below need no wipe of their
            // own.
            wipe_secret(token);
            if (!verified) return state->call.resolver.reject(verified.error().text);
            auto key = backend::encode_terminal_principal(verified->origin, verified->user_id);
            if (!key) return state->call.resolver.reject(key.error().text);
            std::string answer;
            JsonObjectWriter writer(answer);
            // Written before `*key` is moved away in the last call. The answer is prepared here
            // but sent only once the key has been bound.
            writer.string("scopeId", *key);
            writer.string("userId", verified->user_id);
            writer.close();
            change_principal(state, std::move(*key), std::move(answer));
          } catch (...) {
            // Covers a throw from the session check itself, which would skip the wipe above.
            wipe_secret(token);
            state->call.resolver.reject(std::string(kPrincipalTaskFailure) + describe_current_exception());
          }
        });
      });
}

void terminal_clear_principal(platform::Invocation& call, std::shared_ptr<TerminalRuntime> runtime,
                              std::shared_ptr<device_link::DeviceLinkShared> link) {
  auto app = call.app;
  auto state = std::make_shared<PrincipalCall>(PrincipalCall{std::move(call), std::move(runtime)});
  device_link::reset_device_link_principal(std::move(link), app->runtime().get_executor(), [state] {
    if (auto enabled = ensure_terminals_enabled(state->runtime->enabled); !enabled) {
      return state->call.resolver.reject(enabled.error().text);
    }
    // No next key means unbind, and the front end receives JSON null on success.
    change_principal(state, std::nullopt, "null");
  });
}

}  // namespace zentravo::commands
