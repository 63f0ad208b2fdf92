#include "shell/shutdown.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "common/log.hpp"

namespace zentravo::shell {
namespace {

bool run_guarded(const std::string& name, const StopStep& step, ShutdownDeadline deadline) {
  // A failing step must not keep the later ones from running: each owner stops its own threads.
  try {
    return step(deadline);
  } catch (const std::exception& e) {
    log_problem("desktop", "shutdown step \"" + name + "\" failed: " + e.what());
  } catch (...) {
    log_problem("desktop", "shutdown step \"" + name + "\" failed");
  }
  return true;
}

}  // namespace

ShutdownPlan::ShutdownPlan() {
  add(StopPhase::signal, "stop taking IPC commands", [this](ShutdownDeadline) {
    accepting_ = false;
    return true;
  });
}

void ShutdownPlan::add(StopPhase phase, std::string name, StopStep step) {
  std::lock_guard guard(steps_lock_);
  if (started_) return;
  steps_.push_back({phase, std::move(name), std::move(step)});
}

ShutdownReport ShutdownPlan::run(std::chrono::milliseconds bound) {
  std::lock_guard running(run_lock_);
  if (report_) return *report_;
  const ShutdownDeadline deadline = std::chrono::steady_clock::now() + bound;
  std::vector<Entry> steps;
  {
    std::lock_guard guard(steps_lock_);
    started_ = true;
    steps = std::move(steps_);
  }
  std::stable_sort(steps.begin(), steps.end(),
                   [](const Entry& a, const Entry& b) { return a.phase < b.phase; });
  ShutdownReport report;
  for (const auto& entry : steps) {
    report.steps.push_back(entry.name);
    if (!run_guarded(entry.name, entry.step, deadline)) report.unfinished.push_back(entry.name);
  }
  report_ = report;
  return report;
}

void add_runtime_stop_steps(ShutdownPlan& plan, platform::App& app) {
  platform::App* runtime_owner = &app;
  // A check waiting on an update server that never answers would hold the update pool's join for its
  // whole time limit.
  plan.add(StopPhase::signal, "cancel the update checks", [runtime_owner](ShutdownDeadline) {
    runtime_owner->cancel_update_checks();
    return true;
  });
  plan.add(StopPhase::drain, "cancel the runtime's work", [runtime_owner](ShutdownDeadline) {
    runtime_owner->cancel_runtime_work();
    return true;
  });
  plan.add(StopPhase::drain, "wait for running tasks", [runtime_owner](ShutdownDeadline deadline) {
    return runtime_owner->wait_runtime_tasks(deadline);
  });
  plan.add(StopPhase::join, "join the runtime threads",
           [runtime_owner](ShutdownDeadline) { return runtime_owner->join_runtime_threads(); });
  // Network calls first, as what they finish hands on to the blocking pool; the endpoint's checks last,
  // as they may wait for the operation lock a terminal command holds.
  plan.add(StopPhase::join, "finish the update pool", [runtime_owner](ShutdownDeadline deadline) {
    return runtime_owner->finish_update_pool(deadline);
  });
  plan.add(StopPhase::join, "finish the network pool", [runtime_owner](ShutdownDeadline deadline) {
    return runtime_owner->finish_network_pool(deadline);
  });
  plan.add(StopPhase::join, "finish the blocking pool", [runtime_owner](ShutdownDeadline deadline) {
    return runtime_owner->finish_blocking_pool(deadline);
  });
  plan.add(StopPhase::join, "finish the endpoint pool", [runtime_owner](ShutdownDeadline deadline) {
    return runtime_owner->finish_endpoint_pool(deadline);
  });
}

ShutdownReport shutdown_desktop(ShutdownPlan& plan, std::chrono::milliseconds bound) {
  return plan.run(bound);
}

void end_at_once_unless_clean(const ShutdownReport& report, int code) {
  if (report.clean()) return;
  std::string names;
  for (const auto& name : report.unfinished) names += (names.empty() ? "" : ", ") + name;
  log_problem("desktop", "shutdown gave up waiting on: " + names);
  std::fflush(stdout);
  std::_Exit(code);
}

}  // namespace zentravo::shell
