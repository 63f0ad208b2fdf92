/*
 * Brings the desktop's shared state up at start, in an order that the shutdown depends on. The
 * terminal switch is read first; when it is on, a loopback listener is bound, the saved terminal
 * history is loaded into the config, and the runtime is built from that config. The event
 * receiver, crash recovery and device link then attach to this one runtime, and the owners that
 * need stopping add steps to the shutdown plan as they come up. Steps of one phase run in the
 * order they were added, so moving a call here also moves its stop. Terminal failures are returned
 * to the caller, while a device-link failure is logged and start-up goes on.
 */
#include "shell/setup.hpp"

#include <cstdlib>
#include <system_error>

#include "common/identifier.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "device_link/link_state.hpp"
#include "device_link/settings.hpp"
#include "device_link/terminal_events.hpp"
#include "platform/os/atomic_file.hpp"
#include "platform/os/file_limit.hpp"
#include "platform/os/host.hpp"
#include "platform/os/paths.hpp"
#include "platform/os/tcp_listener.hpp"
#include "shell/oauth_loopback.hpp"
#include "shell/quit_gate.hpp"
#include "shell/shutdown.hpp"
#include "terminals/runtime/questions/event_endpoint.hpp"
#include "terminals/runtime/records/terminal_device_id.hpp"
#include "terminals/runtime/records/terminal_history.hpp"
#include "terminals/runtime/scrollback/scrollback_journal.hpp"
#include "terminals/runtime/terminal_guards.hpp"
#include "terminals/runtime/terminal_runtime.hpp"
#include "terminals/runtime/transitions/crash_recovery.hpp"

namespace zentravo::shell {
namespace {

// Runs twice in a successful start, once for the terminals and once for the device link, so
// creating the folder has to succeed when it already exists.
Result<std::filesystem::path> prepare_data_dir(const platform::App& app) {
  auto dir = platform::app_data_dir(app.context().identifier);
  if (!dir) return fail("could not resolve the desktop data directory: " + dir.error().text);
  if (auto made = platform::create_private_dir(*dir); !made) {
    return fail("could not create the desktop data directory: " + made.error().text);
  }
  return *dir;
}

// The stored ID is reused on later starts and a new one is made only when the file is absent. A
// file that exists but is unreadable, not UTF-8 or rejected by the validation gives an error and
// is left as it is, so a damaged ID is not silently replaced by a new identity.
Result<std::string> establish_installation_id(const std::filesystem::path& dir) {
  const auto path = dir / "installation-id";
  auto text = platform::read_file_if_exists(path);
  if (!text) return fail("could not read the device installation ID: " + text.error().text);
  if (*text) {
    // The file is text: bytes that are not UTF-8 are a failed read, not an identifier.
    if (!is_valid_utf8(**text))
      return fail("could not read the device installation ID: stream did not contain valid UTF-8");
    return validate_identifier(**text, "device installation ID", 200);
  }
  std::string id = new_uuid_v4();
  // Saved before it is returned: an ID that could not be stored would differ at the next start, so
  // the failure is reported instead.
  if (auto written = platform::write_file_atomically(path, id); !written) {
    return fail("could not save the device installation ID: " + written.error().text);
  }
  return id;
}

// A failed lookup gives an empty string, which `device_name_for` turns into the product name
// alone.
std::string host_name() {
  auto name = platform::host_name();
  return name ? *name : std::string();
}

std::string machine_arch() {
  auto arch = platform::machine_architecture();
  return arch ? *arch : std::string("x86_64");
}

// Owns the bound socket until setup moves `fd` into the receiver; an early error return closes it
// with this struct.
struct EventListener {
  platform::UniqueFd fd;
  std::string url;  // empty when the bound address cannot be read back
};

Result<EventListener> bind_event_listener() {
  auto bound = platform::bind_loopback_listener();
  if (!bound) return fail("could not bind the terminal event receiver: " + bound.error().text);
  if (auto nb = platform::set_nonblocking(bound->get()); !nb) {
    return fail("could not configure the terminal event receiver: " + nb.error().text);
  }
  EventListener listener{std::move(*bound), {}};
  // Failing to read the address back is not an error: the listener is kept and the URL stays
  // empty.
  if (auto address = platform::local_address(listener.fd.get())) {
    listener.url = "http://" + *address + "/v1/terminal-events";
  }
  return listener;
}

// The history with its scrollback journals, and the terminal device id.
Result<void> load_terminal_state(const std::filesystem::path& dir, terminals::TerminalRuntimeConfig& config) {
  if (auto made = platform::create_private_dir(config.journal_folder); !made) {
    return fail("could not create the terminal scrollback journal: " + made.error().text);
  }
  auto history = terminals::load_terminal_history(config.history_path);
  if (!history) return history.error();
  // The records and outputs must be in `config` before the journals are recovered, since that call
  // works on these two fields.
  config.records = std::move(history->records);
  config.stored_outputs = std::move(history->outputs);
  if (auto journals = terminals::recover_scrollback_journals(config.journal_folder, config.records,
                                                             config.stored_outputs);
      !journals) {
    return journals.error();
  }
  auto device_id = terminals::load_terminal_device_id(dir / "terminal-device-id");
  if (!device_id) return device_id.error();
  config.terminal_device_id = std::move(*device_id);
  return {};
}

// The receiver takes the listener over and serves the endpoint on the application's runtime until the
// shutdown closes it.
void serve_event_endpoint(platform::App& app, ShutdownPlan& plan, platform::UniqueFd listener,
                          const std::shared_ptr<terminals::TerminalRuntime>& runtime) {
  auto receiver = terminals::spawn_terminal_event_receiver(app.runtime(), std::move(listener), runtime);
  // Without a receiver there is no stop step to add, and start-up carries on.
  if (!receiver) return;
  plan.add(StopPhase::signal, "stop the terminal event receiver", [receiver](ShutdownDeadline) {
    receiver->stop();
    return true;
  });
}

// Settles what a crash left behind and saves it, then keeps watching old trees in the background until
// they are gone or the desktop stops.
Result<void> settle_crashed_terminals(ShutdownPlan& plan,
                                      const std::shared_ptr<terminals::TerminalRuntime>& runtime) {
  // `WaitForTrees::no` keeps start-up from blocking on old process trees; the thread spawned below
  // does the waiting.
  if (auto recovered = terminals::recover_stale_terminals(*runtime, terminals::WaitForTrees::no); !recovered)
    return recovered.error();
  if (auto saved = terminals::save_terminal_history(*runtime); !saved) return saved.error();
  // Shared because two steps of different phases use the same thread object: one asks it to stop,
  // the other joins it.
  auto recovery =
      std::make_shared<terminals::CrashRecoveryThread>(terminals::spawn_crash_recovery_thread(runtime));
  plan.add(StopPhase::signal, "ask crash recovery to stop", [recovery](ShutdownDeadline) {
    recovery->request_stop();
    return true;
  });
  // Returning the result of `join_until` lets a thread that misses the deadline be listed as
  // unfinished in the shutdown report.
  plan.add(StopPhase::join, "join crash recovery",
           [recovery](ShutdownDeadline deadline) { return recovery->join_until(deadline); });
  return {};
}

// The device-link half: it fails soft, leaving the link unavailable for this run.
void setup_device_link(const std::shared_ptr<platform::App>& app, DesktopStates& states,
                       const std::shared_ptr<terminals::TerminalRuntime>& runtime) {
  auto dir = prepare_data_dir(*app);
  // A folder error is carried over into this result, so the one check below covers both failures,
  // and `*dir` is valid after it.
  Result<std::string> installation_id =
      dir ? establish_installation_id(*dir) : Result<std::string>(dir.error());
  if (!installation_id) {
    log_problem("device link", "unavailable: " + installation_id.error().text);
    return;
  }
  const auto& ctx = app->context();
  const std::string product = ctx.product_name.empty() ? "Zentravo" : ctx.product_name;
  const char* computer = std::getenv("COMPUTERNAME");
  // The host name is looked up only when `COMPUTERNAME` is unset; a variable that is set but blank
  // leads to the product name alone. The string is held in a local because its `c_str()` is passed
  // on below.
  const std::string fallback_host = computer ? std::string() : host_name();

  device_link::DeviceLinkConfig config;
  config.app = app;
  config.executor = app->runtime().get_executor();
  config.blocking = app->blocking_pool().get_executor();
  config.network = app->network_pool().get_executor();
  config.installation_id = *installation_id;
  config.settings_path = *dir / "device-link.json";
  config.terminals = runtime;
  config.settings = device_link::load_device_link_settings(config.settings_path);
  config.device.name = device_name_for(computer ? computer : fallback_host.c_str(), product);
  config.device.platform = device_link::DevicePlatform::linux;
  config.device.arch = machine_arch();
  config.device.app_line =
      ctx.identifier.ends_with(".beta") ? device_link::AppLine::beta : device_link::AppLine::stable;
  config.device.app_version = ctx.version.empty() ? "0.1.0" : ctx.version;
  auto link = std::make_shared<device_link::DeviceLinkShared>(std::move(config));

  // The publisher takes its link before `link` is moved into the slot at the end, so these
  // statements cannot be swapped.
  auto publisher = std::make_shared<device_link::TerminalEventPublisher>(link);
  runtime->event_sink().attach(std::move(publisher));
  states.device_link.fill(std::move(link));
}

}  // namespace

// An unset variable arrives as null and counts as off. " True " is trimmed and lower-cased to
// "true" and counts as on, while "yes" or "01" leaves the terminals off.
bool terminal_switch_on(const char* value) {
  if (value == nullptr || !is_valid_utf8(value)) return false;
  const std::string text = ascii_lowercase(trim_white_space(value));
  return text == "1" || text == "true";
}

// For example, "studio.local.local" becomes "studio", "studio.LOCAL" stays unchanged and ".local"
// becomes empty.
std::string strip_local_suffix(std::string_view text) {
  constexpr std::string_view suffix = ".local";
  while (text.ends_with(suffix)) text.remove_suffix(suffix.size());
  return std::string(text);
}

std::string device_name_for(const char* computer_name, std::string_view product_name) {
  std::string name;
  if (computer_name != nullptr && is_valid_utf8(computer_name)) {
    // Trimming comes first so that trailing white space cannot hide the suffix: " studio.local "
    // with the product "Zentravo" ends as "studio (Zentravo)".
    name = strip_local_suffix(trim_white_space(computer_name));
  }
  if (name.empty()) return std::string(product_name);
  return name + " (" + std::string(product_name) + ")";
}

Result<void> setup_desktop_app(const std::shared_ptr<platform::App>& app, DesktopStates& states) {
  // Without the higher limit the desktop still runs, with fewer terminals and hook connections at once.
  if (auto raised = platform::raise_open_file_limit(); !raised) {
    log_problem("desktop", "could not raise the open-file limit: " + platform::error_text(raised.error()));
  }
  const bool enabled = terminal_switch_on(std::getenv("ZENTRAVO_ENABLE_DESKTOP_TERMINALS"));

  // The listener is bound before anything touches the data folder.
  std::optional<EventListener> listener;
  if (enabled) {
    auto bound = bind_event_listener();
    if (!bound) return bound.error();
    listener = std::move(*bound);
  }

  auto dir = prepare_data_dir(*app);
  if (!dir) return dir.error();
  terminals::TerminalRuntimeConfig config;
  config.app = app;
  config.enabled = enabled;
  // The URL is copied here, before the listener's descriptor is moved to the receiver; it is empty
  // while terminals are off.
  config.event_endpoint_url = listener ? listener->url : std::string();
  config.history_path = *dir / "terminals.json";
  config.journal_folder = *dir / "terminal-scrollback";
  // Nothing of the terminal state is touched while terminals are off.
  if (enabled) {
    if (auto loaded = load_terminal_state(*dir, config); !loaded) return loaded;
  }
  // Made even with terminals off, because the device link and the quit gate take a runtime and the
  // gate reads its `enabled` flag.
  auto runtime = std::make_shared<terminals::TerminalRuntime>(std::move(config));
  ShutdownPlan& plan = states.shutdown;
  // A loopback state already in the slot is kept, and the stop step below is added for whichever
  // one the slot holds.
  if (!states.oauth_loopback.get()) states.oauth_loopback.fill(std::make_shared<LoopbackState>());
  add_oauth_loopback_stop(states.oauth_loopback.get(), plan);

  if (listener) serve_event_endpoint(*app, plan, std::move(listener->fd), runtime);
  // The slot is still empty here. The step keeps a reference to it and reads it when it runs, so
  // it finds the link that `setup_device_link` fills in later.
  add_device_link_release(plan, states.device_link);
  if (enabled) {
    if (auto settled = settle_crashed_terminals(plan, runtime); !settled) return settled;
  }
  setup_device_link(app, states, runtime);

  // A second registration keeps the first value.
  if (states.terminal_runtime.fill(runtime)) {
    // Added after crash recovery's stop request, so within the signal phase the recovery thread
    // has been asked to stop before the remaining terminals are settled.
    add_terminal_settle_at_exit(plan, runtime);
    // The session threads end last, once nothing else can start or settle a session.
    plan.add(StopPhase::release, "stop the terminal sessions", [runtime](ShutdownDeadline) {
      runtime->stop();
      return true;
    });
  }
  return {};
}

}  // namespace zentravo::shell
