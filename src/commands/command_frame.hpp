#pragma once
// The frame every terminal command runs in: its arguments are read first, in order, before any guard;
// its body then runs on the blocking pool and its outcome becomes the call's one answer.
#include <boost/asio/post.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/json_reader.hpp"
#include "common/result.hpp"
#include "platform/desktop/app.hpp"
#include "platform/desktop/ipc.hpp"
#include "terminals/runtime/terminal_guards.hpp"
#include "terminals/runtime/terminal_runtime.hpp"

namespace zentravo::commands {

// A body's value, already serialised (records and lists are written by their own writers).
struct JsonText {
  std::string json;
  // Bytes that belong to the value (an object), handed over beside it rather than inside the JSON; a
  // front end that speaks only JSON gets them in the object as Base64 under `bytes_member`.
  std::string_view bytes_member;
  std::string bytes;
  // Where in `json` that member stands: between two members, or last by default.
  std::size_t bytes_at = std::string::npos;
};
inline JsonText json_null() {
  return {"null"};
}

// The terminal runtime the dispatcher hands a command: `runtime` itself, or, while setup has not made it
// (none), the framework's state error naming `runtime` and the command.
Result<std::shared_ptr<terminals::TerminalRuntime>> get_runtime_argument(
    const platform::Invocation& call, std::shared_ptr<terminals::TerminalRuntime> runtime);

// Argument readers. A missing key gives "command {} missing required key {}"; a value of the wrong form
// gives the framework's invalid-arguments text naming the key, the command and the reason.
Result<std::string> text_argument(const platform::Invocation& call, std::string_view key);
Result<bool> bool_argument(const platform::Invocation& call, std::string_view key);
// An absent key and null both mean none.
Result<std::optional<std::string>> optional_text_argument(const platform::Invocation& call,
                                                          std::string_view key);
Result<std::uint16_t> u16_argument(const platform::Invocation& call, std::string_view key);
Result<std::uint64_t> u64_argument(const platform::Invocation& call, std::string_view key);
// An absent key and null both mean none.
Result<std::optional<std::uint16_t>> optional_u16_argument(const platform::Invocation& call,
                                                           std::string_view key);

// A structured argument (`input`, `decision`) as the strict reader holds it, for the argument's own
// typed reader. A missing key gives the missing-key text. A member repeated anywhere inside it (which
// `args` has already narrowed to its last value) is refused as the strict reader refuses any repeated
// member: the invalid-arguments text naming the key, with "duplicate field `x`".
Result<JsonValue> structured_argument(const platform::Invocation& call, std::string_view key);

inline constexpr std::string_view kWorkerFailure = "terminal worker task failed: ";
inline constexpr std::string_view kPrincipalTaskFailure = "terminal principal transition task failed: ";

// Checks a command adds to the opening at a fixed place. Either may refuse; its refusal is the outcome.
struct OpeningChecks {
  // After the enabled check, before the operation lock: checks of the arguments alone, which need not
  // wait behind another operation.
  std::function<Result<void>()> before_lock;
  // Under the operation lock, before the principal is read.
  std::function<Result<void>()> under_lock;
};

// The opening of every body that acts on terminals, in its order: the enabled check; `before_lock`; the
// operation lock, held until `body` has returned, on every path; `under_lock`; the bound principal, whose
// key `body` receives. The first guard that fails is the outcome, and `body` does not run. `body` returns
// any Result, which becomes the outcome. Pool thread; blocks on the lock.
template <class Body>
auto with_terminal_principal(terminals::TerminalRuntime& runtime, const OpeningChecks& checks, Body&& body)
    -> std::invoke_result_t<Body&, const std::string&> {
  if (auto enabled = terminals::ensure_terminals_enabled(runtime.enabled); !enabled) return enabled.error();
  if (checks.before_lock) {
    if (auto checked = checks.before_lock(); !checked) return checked.error();
  }
  const auto operation = runtime.begin_operation();
  if (checks.under_lock) {
    if (auto checked = checks.under_lock(); !checked) return checked.error();
  }
  auto principal = terminals::require_terminal_principal(runtime);
  if (!principal) return principal.error();
  return body(*principal);
}

template <class Body>
auto with_terminal_principal(terminals::TerminalRuntime& runtime, Body&& body)
    -> std::invoke_result_t<Body&, const std::string&> {
  return with_terminal_principal(runtime, OpeningChecks{}, body);
}

// Runs `body` on the blocking pool and answers `call` with its outcome: the value, or the error text.
// A body that throws answers "{failure_prefix}{description}". Never blocks the caller.
void run_on_blocking_pool(platform::Invocation call, std::function<Result<JsonText>()> body,
                          std::string_view failure_prefix = kWorkerFailure);
// The same on the network pool, for a body that waits on the network.
void run_on_network_pool(platform::Invocation call, std::function<Result<JsonText>()> body,
                         std::string_view failure_prefix = kWorkerFailure);
// The same on the update pool, for an update check or download.
void run_on_update_pool(platform::Invocation call, std::function<Result<JsonText>()> body,
                        std::string_view failure_prefix = kWorkerFailure);

}  // namespace zentravo::commands
