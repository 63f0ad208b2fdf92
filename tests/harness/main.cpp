// zentravo-harness: runs desktop setup without a window and drives the application's dispatcher with
// JSON lines, so every command can be exercised without a display.
//   in:  {"id":N,"cmd":NAME,"args":{...}}   (a channel argument is written {"__channel":K})
//   out: {"id":N,"ok":VALUE} | {"id":N,"err":TEXT} | {"event":NAME,"payload":VALUE}
//        | {"channel":K,"message":VALUE} | {"ready":true}
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "entry.hpp"
#include "platform/desktop/app.hpp"
#include "platform/desktop/ipc.hpp"
#include "shell/app_config.hpp"
#include "shell/desktop_states.hpp"
#include "shell/dispatcher.hpp"
#include "shell/oauth_loopback.hpp"
#include "shell/setup.hpp"
#include "shell/shutdown.hpp"
#include "support/network_environment.hpp"

namespace {

using zentravo::platform::Json;

std::mutex out_lock;

void print_line(const std::string& line) {
  std::lock_guard guard(out_lock);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class StdoutFrontend final : public zentravo::platform::Frontend {
 public:
  void emit_event(const std::string& name, const std::string& payload_json) override {
    print_line("{\"event\":" + Json(name).dump() + ",\"payload\":" + payload_json + "}");
  }
  void send_channel(std::uint64_t channel_id, std::uint64_t, const std::string& message_json) override {
    print_line("{\"channel\":" + std::to_string(channel_id) + ",\"message\":" + message_json + "}");
  }
};

// Counts calls still waiting for their answer, so end of input waits for them.
struct Outstanding {
  std::mutex lock;
  std::condition_variable done;
  long count = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // Sessions start this executable again as their supervisor (and it starts its watchdog): in those
  // modes the harness is the desktop's executable.
  const std::vector<std::string> entry_args(argv + 1, argv + argc);
  if (const auto mode = zentravo::select_entry_mode(entry_args); mode != zentravo::EntryMode::desktop) {
    return zentravo::run_helper_mode(mode, entry_args);
  }
  if (!zentravo::testing::install_network_overrides_from_environment()) return 2;
  auto context = std::make_shared<zentravo::platform::AppContext>(zentravo::shell::build_app_context());
  auto app = std::make_shared<zentravo::platform::App>(context);
  app->set_frontend(std::make_shared<StdoutFrontend>());
  // Declared after `app`, so released before it, as the desktop releases its states.
  auto states = std::make_shared<zentravo::shell::DesktopStates>(*app);
  states->oauth_loopback.fill(std::make_shared<zentravo::shell::LoopbackState>());
  app->start_runtime(std::max(2u, std::thread::hardware_concurrency()));

  if (auto setup = zentravo::shell::setup_desktop_app(app, *states); !setup) {
    std::fprintf(stderr, "Failed to setup app: %s\n", setup.error().text.c_str());
    zentravo::shell::end_at_once_unless_clean(zentravo::shell::shutdown_desktop(states->shutdown), 1);
    return 1;
  }
  print_line("{\"ready\":true}");

  auto outstanding = std::make_shared<Outstanding>();
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    zentravo::platform::ParsedCallText parsed = zentravo::platform::parse_call_text(line);
    Json& request = parsed.value;
    if (request.is_discarded() || !request.is_object() || !request.contains("cmd") ||
        !request["cmd"].is_string()) {
      print_line("{\"id\":null,\"err\":\"invalid request line\"}");
      continue;
    }
    // A line that names a member twice is refused whole, as the window refuses such a call; with its id
    // given twice there is no telling whom to answer.
    if (parsed.repeats("/id")) {
      print_line("{\"id\":null,\"err\":\"invalid call: duplicate field `id`\"}");
      continue;
    }
    Json id = request.value("id", Json());
    if (auto refusal =
            zentravo::platform::repeated_member_refusal(request["cmd"].get<std::string>(), parsed)) {
      print_line("{\"id\":" + id.dump() + ",\"err\":" + Json(*refusal).dump() + "}");
      continue;
    }
    // Refused before the arguments are copied: a copy recurses once a level, as the window's reader knows.
    if (auto given = request.find("args"); given != request.end()) {
      if (auto refusal =
              zentravo::platform::too_deep_argument_refusal(request["cmd"].get<std::string>(), *given)) {
        print_line("{\"id\":" + id.dump() + ",\"err\":" + Json(*refusal).dump() + "}");
        continue;
      }
    }
    Json args = request.value("args", Json::object());
    if (!args.is_object()) {
      print_line("{\"id\":" + id.dump() + ",\"err\":\"args must be an object\"}");
      continue;
    }
    {
      std::lock_guard g(outstanding->lock);
      ++outstanding->count;
    }
    zentravo::platform::Invocation call;
    call.command = request["cmd"].get<std::string>();
    call.args = std::move(args);
    call.repeated_members = parsed.repeated_within("/args");
    call.app = app;
    call.resolver = zentravo::platform::Resolver([id, outstanding](bool ok, std::string json) {
      print_line("{\"id\":" + id.dump() + (ok ? ",\"ok\":" : ",\"err\":") + json + "}");
      std::lock_guard g(outstanding->lock);
      if (--outstanding->count == 0) outstanding->done.notify_all();
    });
    if (!zentravo::shell::dispatch_ipc_command(states, std::move(call))) {
      call.resolver.reject(zentravo::platform::command_not_found_error(call.command));
    }
  }

  {
    std::unique_lock g(outstanding->lock);
    outstanding->done.wait(g, [&] { return outstanding->count == 0; });
  }
  zentravo::shell::end_at_once_unless_clean(zentravo::shell::shutdown_desktop(states->shutdown), 1);
  return 0;
}
