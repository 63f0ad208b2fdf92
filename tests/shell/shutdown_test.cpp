#include "shell/shutdown.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "shell/app_config.hpp"
#include "shell/dispatcher.hpp"

namespace zentravo::shell {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

std::shared_ptr<platform::App> make_app() {
  auto app = std::make_shared<platform::App>(std::make_shared<platform::AppContext>(build_app_context()));
  app->start_runtime(2);
  return app;
}

const Strings kRuntimeSteps = {
    "stop taking IPC commands", "cancel the update checks", "cancel the runtime's work",
    "wait for running tasks",   "join the runtime threads", "finish the update pool",
    "finish the network pool",  "finish the blocking pool", "finish the endpoint pool"};

// Steps run phase by phase whatever order their owners added them in, and in the order added within a
// phase; refusing commands comes before everything else.
TEST(ShutdownPlan, RunsStepsPhaseByPhaseInTheOrderAdded) {
  ShutdownPlan plan;
  Strings ran;
  bool accepting_during_first_signal = true;
  auto record = [&](std::string name) {
    return [&ran, name](ShutdownDeadline) {
      ran.push_back(name);
      return true;
    };
  };
  plan.add(StopPhase::release, "release a", record("release a"));
  plan.add(StopPhase::join, "join a", record("join a"));
  plan.add(StopPhase::signal, "signal a", [&](ShutdownDeadline) {
    accepting_during_first_signal = plan.accepting_commands();
    ran.push_back("signal a");
    return true;
  });
  plan.add(StopPhase::drain, "drain a", record("drain a"));
  plan.add(StopPhase::join, "join b", record("join b"));
  plan.add(StopPhase::signal, "signal b", record("signal b"));

  const auto report = plan.run(1s);
  EXPECT_EQ(ran, (Strings{"signal a", "signal b", "drain a", "join a", "join b", "release a"}));
  EXPECT_EQ(report.steps, (Strings{"stop taking IPC commands", "signal a", "signal b", "drain a", "join a",
                                   "join b", "release a"}));
  EXPECT_TRUE(report.clean());
  EXPECT_FALSE(accepting_during_first_signal);
}

// Every step sees the same deadline, so the whole stop is bounded; a step that misses it is reported and
// the later steps still run; a step that throws does not stop the others.
TEST(ShutdownPlan, OneDeadlineForAllStepsAndLaterStepsStillRun) {
  ShutdownPlan plan;
  std::vector<ShutdownDeadline> seen;
  plan.add(StopPhase::drain, "stuck", [&](ShutdownDeadline d) {
    seen.push_back(d);
    return false;
  });
  plan.add(StopPhase::join, "throws", [&](ShutdownDeadline d) -> bool {
    seen.push_back(d);
    throw std::runtime_error("boom");
  });
  plan.add(StopPhase::release, "last", [&](ShutdownDeadline d) {
    seen.push_back(d);
    return true;
  });
  const auto before = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  const auto report = plan.run(700ms);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[desktop] shutdown step \"throws\" failed: boom\n");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[1], seen[2]);
  EXPECT_GE(seen[0], before + 700ms);
  EXPECT_LE(seen[0], std::chrono::steady_clock::now() + 700ms);
  EXPECT_EQ(report.unfinished, Strings{"stuck"});
}

// A second call, also from another thread at the same time, runs nothing again and returns the same
// report; a step added after the start never runs.
TEST(ShutdownPlan, RunsOnceAcrossCallsAndThreads) {
  ShutdownPlan plan;
  std::atomic<int> runs{0};
  plan.add(StopPhase::drain, "slow", [&](ShutdownDeadline) {
    ++runs;
    std::this_thread::sleep_for(100ms);
    return false;
  });
  auto other = std::async(std::launch::async, [&] { return plan.run(1s); });
  const auto first = plan.run(1s);
  const auto second = other.get();
  bool late_ran = false;
  plan.add(StopPhase::signal, "late", [&](ShutdownDeadline) { return late_ran = true; });
  const auto third = plan.run(1s);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(late_ran);
  for (const auto* report : {&first, &second, &third}) {
    EXPECT_EQ(report->steps, (Strings{"stop taking IPC commands", "slow"}));
    EXPECT_EQ(report->unfinished, Strings{"slow"});
  }
}

// The routine on a real application: a task that never returns holds exit only up to the bound, and is
// named; a suspended timer or queued work holds nothing.
TEST(ShutdownDesktop, EndsWithinItsBoundWhateverTheTasksDo) {
  enum class Load {
    none,
    queued_work,
    suspended_timer,
    stuck_runtime_task,
    stuck_pool_task,
    stuck_network_call,
    waiting_update_check
  };
  struct Case {
    const char* name;
    Load load;
    Strings unfinished;
  };
  const std::vector<Case> cases = {
      {"idle", Load::none, {}},
      {"queued work", Load::queued_work, {}},
      {"suspended timer", Load::suspended_timer, {}},
      {"stuck runtime task",
       Load::stuck_runtime_task,
       {"wait for running tasks", "join the runtime threads"}},
      {"stuck pool task", Load::stuck_pool_task, {"finish the blocking pool"}},
      {"stuck network call", Load::stuck_network_call, {"finish the network pool"}},
      // An update check waits on its server until the stop is raised, and then ends in time.
      {"waiting update check", Load::waiting_update_check, {}},
  };
  for (const auto& c : cases) {
    auto app = make_app();
    DesktopStates states(*app);
    std::latch release(1);
    std::latch started(1);
    std::atomic<bool> queued_ran{false};
    boost::asio::steady_timer timer(app->runtime(), 1h);
    switch (c.load) {
      case Load::none:
        break;
      case Load::queued_work:
        boost::asio::post(app->runtime(), [&] {
          std::this_thread::sleep_for(50ms);
          started.count_down();
        });
        boost::asio::post(app->runtime(), [&] { queued_ran = true; });
        started.wait();
        break;
      case Load::suspended_timer:
        timer.async_wait([](boost::system::error_code) {});
        break;
      case Load::stuck_runtime_task:
      case Load::stuck_pool_task:
      case Load::stuck_network_call: {
        auto body = [&] {
          started.count_down();
          release.wait();
        };
        if (c.load == Load::stuck_runtime_task) {
          boost::asio::post(app->runtime(), body);
        } else if (c.load == Load::stuck_pool_task) {
          boost::asio::post(app->blocking_pool(), body);
        } else {
          boost::asio::post(app->network_pool(), body);
        }
        started.wait();
        break;
      }
      case Load::waiting_update_check:
        boost::asio::post(app->update_pool(), [&, stop = app->update_checks_stop()] {
          started.count_down();
          while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
        });
        started.wait();
        break;
    }
    const auto before = std::chrono::steady_clock::now();
    const auto report = shutdown_desktop(states.shutdown, 300ms);
    const auto took = std::chrono::steady_clock::now() - before;

    EXPECT_EQ(report.steps, kRuntimeSteps) << c.name;
    // Past the deadline a later wait does not wait: an idle pool after the stuck step may or may not have
    // been joined by then.
    auto unfinished = report.unfinished;
    if (!c.unfinished.empty()) {
      std::erase_if(unfinished, [&](const std::string& step) {
        return step.starts_with("finish the ") &&
               std::find(c.unfinished.begin(), c.unfinished.end(), step) == c.unfinished.end();
      });
    }
    EXPECT_EQ(unfinished, c.unfinished) << c.name;
    EXPECT_LT(took, c.unfinished.empty() ? 250ms : 800ms) << c.name;
    if (c.load == Load::queued_work) {
      EXPECT_TRUE(queued_ran) << c.name;
    }
    release.count_down();
    app->stop_runtime();
  }
}

TEST(ShutdownDesktop, RefusesCommandsOnceBegun) {
  auto app = make_app();
  auto states = std::make_shared<DesktopStates>(*app);
  for (const bool stopped : {false, true}) {
    if (stopped) shutdown_desktop(states->shutdown);
    bool answered = false;
    bool ok = false;
    std::string json;
    platform::Invocation call;
    call.command = "app_identity";
    call.app = app;
    call.resolver = platform::Resolver([&](bool o, std::string j) {
      answered = true;
      ok = o;
      json = std::move(j);
    });
    EXPECT_TRUE(dispatch_ipc_command(states, std::move(call)));
    EXPECT_TRUE(answered);
    EXPECT_EQ(ok, !stopped);
    if (stopped) {
      EXPECT_EQ(json, "\"the desktop is shutting down\"");
    }
  }
}

}  // namespace
}  // namespace zentravo::shell
