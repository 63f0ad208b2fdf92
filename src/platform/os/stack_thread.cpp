/*
 * Runs a callable on a pthread with a caller-chosen stack size and joins it, turning the first
 * non-zero code that a pthread call returns into the failure text.
 */
#include "platform/os/stack_thread.hpp"

#include <pthread.h>

#include "common/os_error.hpp"

namespace zentravo::platform {
namespace {

// pthread's attributes, given back once whatever happens to the start.
class ThreadAttributes {
 public:
  ThreadAttributes() : error_(::pthread_attr_init(&attributes_)) {}
  ~ThreadAttributes() {
    if (error_ == 0) ::pthread_attr_destroy(&attributes_);
  }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;

  int error() const { return error_; }
  pthread_attr_t* get() { return &attributes_; }

 private:
  // Must stay declared before `error_`: members initialise in declaration order, and the reverse
  // would zero these attributes after pthread_attr_init had filled them.
  pthread_attr_t attributes_{};
  int error_;
};

}  // namespace

Result<void> run_with_stack(std::size_t stack_bytes, const std::function<void()>& body) {
  // std::thread and std::jthread take no stack size, so this one thread is pthread's.
  ThreadAttributes attributes;
  if (attributes.error() != 0) return fail(os_error_text(attributes.error()));
  if (const int set = ::pthread_attr_setstacksize(attributes.get(), stack_bytes); set != 0)
    return fail(os_error_text(set));
  pthread_t thread;
  const auto run = [](void* work) -> void* {
    (*static_cast<const std::function<void()>*>(work))();
    return nullptr;
  };
  // Passing the address of `body` is enough because the join below keeps the caller's reference in
  // use until the thread ends; the cast only satisfies `void*`, and `run` restores the const.
  if (const int started =
          ::pthread_create(&thread, attributes.get(), run, const_cast<std::function<void()>*>(&body));
      started != 0) {
    return fail(os_error_text(started));
  }
  if (const int joined = ::pthread_join(thread, nullptr); joined != 0) return fail(os_error_text(joined));
  return {};
}

}  // namespace zentravo::platform
