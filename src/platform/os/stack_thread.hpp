#pragma once
// Work that needs a deeper stack than the calling thread was given (the main thread's size is the
// user's ulimit), run to its end on a thread of the size it needs. The thread is joined before the call
// returns, so it has no owner to outlive.
//
// Thread affinity: any thread; blocks until `body` returns.
#include <cstddef>
#include <functional>

#include "common/result.hpp"

namespace zentravo::platform {

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it. `body` must not throw.
// Fails with the system's text when no such thread can start; `body` has then not run.
Result<void> run_with_stack(std::size_t stack_bytes, const std::function<void()>& body);

}  // namespace zentravo::platform
