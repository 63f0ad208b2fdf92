#include "device_link/invocation_work.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "common/exception_text.hpp"
#include "common/log.hpp"
#include "device_link/invocations.hpp"
#include "device_link/link_state.hpp"

namespace zentravo::device_link {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

Result<std::string> failed_answer() {
  return fail(describe_current_exception());
}

// Answers the invocations one at a time in the order they came, so a repeated id finds the answer of
// the first one stored. A channel change waits on the terminal history's save meanwhile; the
// connection's loop keeps reading, sending heartbeats and outbound frames, and sends these answers in
// turn with everything else it writes.
awaitable<void> answer_invocations(std::shared_ptr<DeviceLinkShared> link,
                                   std::shared_ptr<InvocationWork> work) {
  for (;;) {
    co_await work->async_wait_work(asio::use_awaitable);
    auto next = work->take_waiting();
    if (!next) break;
    std::optional<Result<std::string>> reply;
    try {
      reply = co_await answer_invocation(link, std::move(next->invoke), next->arrived_at);
    } catch (...) {
      reply = failed_answer();
    }
    work->answer(std::move(*reply));
  }
  work->finish();
}

}  // namespace

awaitable<void> run_invocation_task(std::shared_ptr<DeviceLinkShared> link,
                                    std::shared_ptr<InvocationWork> work) {
  try {
    co_await answer_invocations(link, work);
  } catch (...) {
    log_problem("device link", "answering invocations failed: " + describe_current_exception());
    work->finish();
  }
}

}  // namespace zentravo::device_link
