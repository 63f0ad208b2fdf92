#pragma once
// The desktop's one way to stop, in a fixed order: signal, drain, join, release. The window's exit path
// and the harness run it today; whatever ends the desktop later runs the same routine. Subsystems add
// their steps while the shell sets them up, so the order lives here and not in each caller.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/app.hpp"

namespace zentravo::shell {

using ShutdownDeadline = std::chrono::steady_clock::time_point;

// How long the whole shutdown may take before the desktop gives up on what still runs.
inline constexpr std::chrono::milliseconds kShutdownBound{5000};

// Signal: stop taking work and ask every owner to stop. Drain: cut off what is queued or suspended and
// wait for the work that runs. Join: join the threads. Release: let go of what the stopped threads used, such
// as sessions and their processes.
enum class StopPhase { signal, drain, join, release };

// A stop step learns when the whole shutdown must be over and says whether it finished by then. A step
// that did not leaves a thread running that nothing may destroy.
using StopStep = std::function<bool(ShutdownDeadline deadline)>;

struct ShutdownReport {
  std::vector<std::string> steps;       // every step, in the order it ran
  std::vector<std::string> unfinished;  // the steps that missed the deadline
  bool clean() const { return unfinished.empty(); }
};

class ShutdownPlan {
 public:
  ShutdownPlan();
  ShutdownPlan(const ShutdownPlan&) = delete;
  ShutdownPlan& operator=(const ShutdownPlan&) = delete;

  // Adds a step that runs after the earlier steps of its phase. Any thread; a step added once the
  // shutdown has begun never runs.
  void add(StopPhase phase, std::string name, StopStep step);
  // False from the first step on: the dispatcher then refuses every new command. Any thread.
  bool accepting_commands() const { return accepting_.load(); }
  // Runs every step once, phase by phase, all against one deadline `bound` from now. Later calls wait
  // for the first to end and return its report. Any thread but a step's own.
  ShutdownReport run(std::chrono::milliseconds bound);

 private:
  struct Entry {
    StopPhase phase;
    std::string name;
    StopStep step;
  };
  std::mutex steps_lock_;
  std::vector<Entry> steps_;
  bool started_ = false;
  std::mutex run_lock_;
  std::optional<ShutdownReport> report_;
  std::atomic<bool> accepting_{true};
};

// Adds the task runtime's own steps to `plan`: cancel its work, wait for running tasks, join its threads,
// let the blocking pool finish and join it. The plan refers to `app` without owning it, so `app` must
// outlive the plan's run. The thread that sets the application up.
void add_runtime_stop_steps(ShutdownPlan& plan, platform::App& app);

// Stops the desktop by running its plan. Idempotent. Main thread, after the window's event loop has ended,
// with no lock held.
ShutdownReport shutdown_desktop(ShutdownPlan& plan, std::chrono::milliseconds bound = kShutdownBound);

// Reports the steps that missed their bound to standard error and, because their threads still run and
// would race the process's own teardown, ends the process at once with `code`. Returns when the report is
// clean.
void end_at_once_unless_clean(const ShutdownReport& report, int code);

}  // namespace zentravo::shell
