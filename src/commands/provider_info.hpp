#pragma once
// `terminal_provider_info`: which agent tools this machine has, detected in parallel under the terminal
// guards.
//
// Thread affinity: any thread; blocking (up to four probe processes of 2 s each).
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/desktop/ipc.hpp"
#include "terminals/runtime/provider_detection.hpp"
#include "terminals/runtime/terminal_runtime.hpp"

namespace zentravo::commands {

// The guards (enabled, bound principal) under the operation lock, then the four providers detected on
// threads of their own, without the lock. Errors: the guards' texts, "terminal provider detection worker
// failed", or "terminal worker task failed: {e}" when a thread cannot be started.
Result<std::vector<terminals::TerminalProviderInfo>> detect_providers(
    terminals::TerminalRuntime& runtime, const terminals::ProbeLimits& limits = {});

// The body of `terminal_provider_info`: `detect_providers` written as its compact JSON array, or its
// error text.
Result<std::string> collect_provider_info(terminals::TerminalRuntime& runtime);

// The IPC command: no arguments; `collect_provider_info` on the blocking pool.
void terminal_provider_info(platform::Invocation& call, std::shared_ptr<terminals::TerminalRuntime> runtime);

}  // namespace zentravo::commands
