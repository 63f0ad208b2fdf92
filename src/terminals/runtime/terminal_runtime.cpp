#include "terminals/runtime/terminal_runtime.hpp"

namespace zentravo::terminals {

std::string_view transition_kind_text(TransitionKind kind) {
  switch (kind) {
    case TransitionKind::ContextChange:
      return "context_change";
    case TransitionKind::AppRestart:
      return "app_restart";
    case TransitionKind::AppQuit:
      return "app_quit";
  }
  return "context_change";
}

std::optional<TransitionKind> parse_transition_kind(std::string_view text) {
  for (auto kind : {TransitionKind::ContextChange, TransitionKind::AppRestart, TransitionKind::AppQuit}) {
    if (transition_kind_text(kind) == text) return kind;
  }
  return std::nullopt;
}

TerminalRuntime::TerminalRuntime(TerminalRuntimeConfig config)
    : app(std::move(config.app)),
      enabled(config.enabled),
      terminal_device_id(std::move(config.terminal_device_id)),
      event_endpoint_url(std::move(config.event_endpoint_url)),
      history_path(std::move(config.history_path)),
      journal_folder(std::move(config.journal_folder)),
      supervisor_executable(std::move(config.supervisor_executable)),
      records(std::move(config.records)),
      stored_outputs(std::move(config.stored_outputs)) {}

std::shared_ptr<TerminalEventSink> current_event_sink(TerminalRuntime& runtime) {
  return runtime.event_sink().current();
}

bool contains_id(const std::set<std::string>& ids, std::string_view id) {
  return ids.find(std::string(id)) != ids.end();
}

std::optional<TerminalRecord> clone_terminal_record(TerminalRuntime& runtime,
                                                    const std::string& terminal_id) {
  std::lock_guard guard(runtime.records_lock);
  auto it = runtime.records.find(terminal_id);
  if (it == runtime.records.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<TerminalRuntime> terminal_runtime_state(const platform::App& app) {
  return app.state<TerminalRuntime>();
}

}  // namespace zentravo::terminals
