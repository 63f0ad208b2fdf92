/*
 * Parks the caller until the counter no longer equals its own number, tested through a predicate
 * given to the waiter list.
 */
#include "device_link/link_generation.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace zentravo::device_link {

boost::asio::awaitable<void> LinkGeneration::wait_change(std::uint64_t own) const {
  co_await signal_.async_wait([this, own] { return value_.load() != own; }, boost::asio::use_awaitable);
}

}  // namespace zentravo::device_link
