#include <glib.h>

#include <deque>
#include <exception>
#include <mutex>

#include "common/log.hpp"
#include "platform/desktop/webview_host.hpp"

namespace zentravo::platform {
namespace {

// One queue drained by one idle source at a time: tasks run strictly in the order they were posted,
// whichever threads posted them.
struct PostQueue {
  std::mutex lock;
  std::deque<std::function<void()>> tasks;
  bool scheduled = false;
};

PostQueue& post_queue() {
  // Never destroyed: worker threads may still post while the process exits.
  static auto* queue = new PostQueue;
  return *queue;
}

gboolean run_posted(gpointer) {
  auto& queue = post_queue();
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard guard(queue.lock);
    tasks.swap(queue.tasks);
    queue.scheduled = false;
  }
  for (auto& task : tasks) {
    try {
      task();
    } catch (const std::exception& e) {
      log_problem("webview", std::string("a task on the window thread failed: ") + e.what());
    } catch (...) {
      log_problem("webview", "a task on the window thread failed");
    }
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void post_to_gtk(std::function<void()> task) {
  auto& queue = post_queue();
  std::lock_guard guard(queue.lock);
  queue.tasks.push_back(std::move(task));
  if (!std::exchange(queue.scheduled, true)) {
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run_posted, nullptr, nullptr);
  }
}

}  // namespace zentravo::platform
