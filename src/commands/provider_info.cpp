#include "commands/provider_info.hpp"

#include <future>
#include <thread>

#include "commands/command_frame.hpp"
#include "terminals/runtime/terminal_guards.hpp"

namespace zentravo::commands {

// Commands are written over the runtime's own types and operations.
using namespace terminals;

Result<std::vector<TerminalProviderInfo>> detect_providers(TerminalRuntime& runtime,
                                                           const ProbeLimits& limits) {
  // Only the opening runs under the operation lock: the probes may take seconds and touch no state.
  auto opened = with_terminal_principal(runtime, [](const std::string&) -> Result<void> { return {}; });
  if (!opened) return opened.error();
  const std::string search_path = provider_search_path();

  // One probe per provider at once, each bounded by its own deadline. The workers are declared before
  // the results they fill, so every path out of here, an early one included, joins them all (in start
  // order) before their results go.
  std::vector<std::jthread> workers;
  std::vector<std::future<TerminalProviderInfo>> results;
  try {
    for (TerminalProvider provider : kDetectedProviders) {
      std::packaged_task<TerminalProviderInfo()> task(
          [path = search_path, provider, limits] { return detect_provider(path, provider, limits); });
      results.push_back(task.get_future());
      workers.emplace_back(std::move(task));
    }
  } catch (const std::exception& e) {  // a thread that cannot be started, or no memory for its task
    return fail(std::string(kWorkerFailure) + e.what());
  }
  std::vector<TerminalProviderInfo> infos;
  for (auto& result : results) {
    try {
      infos.push_back(result.get());
    } catch (...) {
      return fail("terminal provider detection worker failed");
    }
  }
  return infos;
}

Result<std::string> collect_provider_info(TerminalRuntime& runtime) {
  auto infos = detect_providers(runtime);
  if (!infos) return infos.error();
  return write_provider_infos_json(*infos);
}

void terminal_provider_info(platform::Invocation& call, std::shared_ptr<TerminalRuntime> runtime) {
  run_on_blocking_pool(std::move(call), [runtime = std::move(runtime)]() -> Result<JsonText> {
    auto infos = collect_provider_info(*runtime);
    if (!infos) return infos.error();
    return JsonText{std::move(*infos)};
  });
}

}  // namespace zentravo::commands
