/*
 * Routes IPC commands by name to the functions that serve them. dispatch_ipc_command finds the
 * name in a fixed table, refuses it once shutdown has begun, and otherwise has run_body execute
 * the row's body, either before returning or as a task posted to the application's runtime. Small
 * adapters stand between table and commands: they take the state a command needs from its slot in
 * DesktopStates and reject the call when a required one is still empty. command_names gives out
 * the same table without the bodies.
 */
#include "shell/dispatcher.hpp"

#include <array>
#include <boost/asio/post.hpp>
#include <exception>

#include "commands/principal_binding.hpp"
#include "commands/provider_info.hpp"
#include "commands/provider_question_commands.hpp"
#include "commands/setup_terminal.hpp"
#include "commands/terminal_create.hpp"
#include "commands/terminal_io.hpp"
#include "commands/terminal_lifecycle.hpp"
#include "commands/terminal_listing.hpp"
#include "commands/terminal_transitions.hpp"
#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "platform/desktop/app.hpp"
#include "shell/channel_update.hpp"
#include "shell/desktop_states.hpp"
#include "shell/device_link_ipc.hpp"
#include "shell/oauth_loopback.hpp"
#include "shell/shutdown.hpp"
#include "terminals/runtime/terminal_runtime.hpp"

namespace zentravo::shell {
namespace {

using platform::Invocation;
using terminals::TerminalRuntime;
using Body = void (*)(Invocation&, const DesktopStates&);

// Uses no shared state, so it can answer before setup has filled any slot. An empty product name
// or version is replaced by a default, while the identifier is written as it is.
void app_identity(Invocation& call, const DesktopStates&) {
  const auto& ctx = call.app->context();
  std::string out;
  JsonObjectWriter identity(out);
  identity.string("identifier", ctx.identifier);
  identity.string("productName", ctx.product_name.empty() ? std::string_view("Zentravo") : ctx.product_name);
  identity.string("version", ctx.version.empty() ? std::string_view("0.1.0") : ctx.version);
  // The writer appends to `out`, so the object has to be closed before the string is moved away.
  identity.close();
  call.resolver.resolve_json(std::move(out));
}

void terminal_runtime_enabled(Invocation& call, std::shared_ptr<TerminalRuntime> runtime) {
  call.resolver.resolve_json(runtime->enabled ? "true" : "false");
}

// Each command is handed the one state it uses. A state that setup has not made yet answers with the
// framework's text naming the command's state argument.

template <void (*Command)(Invocation&)>
void on_app(Invocation& call, const DesktopStates&) {
  Command(call);
}

// The command is a template argument, so each instantiation is a plain function of type Body that
// a constexpr table can hold.
template <void (*Command)(Invocation&, std::shared_ptr<TerminalRuntime>)>
void on_runtime(Invocation& call, const DesktopStates& states) {
  auto runtime = commands::get_runtime_argument(call, states.terminal_runtime.get());
  if (!runtime) return call.resolver.reject(runtime.error().text);
  Command(call, std::move(*runtime));
}

// The principal commands also let go of the device link's principal, when there is a link.
template <void (*Command)(Invocation&, std::shared_ptr<TerminalRuntime>,
                          std::shared_ptr<device_link::DeviceLinkShared>)>
void on_runtime_and_link(Invocation& call, const DesktopStates& states) {
  auto runtime = commands::get_runtime_argument(call, states.terminal_runtime.get());
  if (!runtime) return call.resolver.reject(runtime.error().text);
  // Only the runtime is required here. The link is passed on unchecked, so these commands must
  // accept a null one.
  Command(call, std::move(*runtime), states.device_link.get());
}

template <void (*Command)(Invocation&, std::shared_ptr<device_link::DeviceLinkShared>)>
void on_link(Invocation& call, const DesktopStates& states) {
  // The slot is read once into a local pointer, so the state tested is the state handed on, even
  // if setup fills the slot meanwhile.
  auto link = states.device_link.get();
  if (!link) return call.resolver.reject(platform::state_not_managed_error("runtime", call.command));
  Command(call, std::move(link));
}

void on_loopback(Invocation& call, const DesktopStates& states) {
  // The command takes a plain reference; this local pointer keeps the state alive until it
  // returns.
  auto loopback = states.oauth_loopback.get();
  if (!loopback) return call.resolver.reject(platform::state_not_managed_error("state", call.command));
  oauth_loopback_start(call, *loopback);
}

// One table row: the lookup key, where the body runs, and the adapter to call.
struct Command {
  std::string_view name;
  RunsIn runs;
  Body body;  // null while the command's body is not part of this build
};

// Grouped by length, which is how lookups go: names are 12 to 32 bytes long.
constexpr std::array<Command, 35> kCommands{{
    {"app_identity", RunsIn::in_place, app_identity},
    {"terminal_list", RunsIn::task, on_runtime<commands::terminal_list>},
    {"terminal_write", RunsIn::task, on_runtime<commands::terminal_write>},
    {"terminal_create", RunsIn::task, on_runtime<commands::terminal_create>},
    {"terminal_reopen", RunsIn::task, on_runtime<commands::terminal_reopen>},
    {"terminal_attach", RunsIn::task, on_runtime<commands::terminal_attach>},
    {"terminal_detach", RunsIn::task, on_runtime<commands::terminal_detach>},
    {"terminal_prompt", RunsIn::task, on_runtime<commands::terminal_prompt>},
    {"terminal_resize", RunsIn::task, on_runtime<commands::terminal_resize>},
    {"terminal_running", RunsIn::task, on_runtime<commands::terminal_running>},
    {"terminal_archive", RunsIn::task, on_runtime<commands::terminal_archive>},
    {"terminal_start_new", RunsIn::task, on_runtime<commands::terminal_start_new>},
    {"device_link_status", RunsIn::in_place, on_link<device_link_status>},
    {"check_channel_update", RunsIn::task, on_app<check_channel_update>},
    {"oauth_loopback_start", RunsIn::in_place, on_loopback},
    {"terminal_provider_info", RunsIn::task, on_runtime<commands::terminal_provider_info>},
    {"install_channel_update", RunsIn::task, on_app<install_channel_update>},
    {"terminal_answer_event", RunsIn::task, on_runtime<commands::terminal_answer_event>},
    {"terminal_create_setup", RunsIn::task, on_runtime<commands::terminal_create_setup>},
    {"terminal_bind_principal", RunsIn::task, on_runtime_and_link<commands::terminal_bind_principal>},
    {"device_link_set_enabled", RunsIn::task, on_link<device_link_set_enabled>},
    {"terminal_provider_events", RunsIn::task, on_runtime<commands::terminal_provider_events>},
    {"terminal_clear_principal", RunsIn::task, on_runtime_and_link<commands::terminal_clear_principal>},
    {"terminal_runtime_enabled", RunsIn::in_place, on_runtime<terminal_runtime_enabled>},
    {"terminal_discard_unknown", RunsIn::task, on_runtime<commands::terminal_discard_unknown>},
    {"terminal_begin_transition", RunsIn::task, on_runtime<commands::terminal_begin_transition>},
    {"device_link_rename_device", RunsIn::task, on_link<device_link_rename_device>},
    {"terminal_cancel_transition", RunsIn::task, on_runtime<commands::terminal_cancel_transition>},
    {"terminal_commit_transition", RunsIn::task, on_runtime<commands::terminal_commit_transition>},
    {"device_link_bind_principal", RunsIn::task, on_link<device_link_bind_principal>},
    {"device_link_clear_principal", RunsIn::task, on_link<device_link_clear_principal>},
    {"terminal_acknowledge_output", RunsIn::task, on_runtime<commands::terminal_acknowledge_output>},
    {"terminal_finalize_transition", RunsIn::task, on_runtime<commands::terminal_finalize_transition>},
    {"terminal_resolve_provider_event", RunsIn::task, on_runtime<commands::terminal_resolve_provider_event>},
    {"device_link_refresh_capabilities", RunsIn::task, on_link<device_link_refresh_capabilities>},
}};

// Derived from kCommands so that the two lists cannot disagree. The size 35 is written out in
// several places and must change together; a table longer than `out` would fail to compile here.
constexpr std::array<CommandSpec, 35> make_specs() {
  std::array<CommandSpec, 35> out{};
  for (std::size_t i = 0; i < kCommands.size(); ++i) out[i] = {kCommands[i].name, kCommands[i].runs};
  return out;
}
// Has static storage, so the span from command_names stays valid for the whole run.
constexpr std::array<CommandSpec, 35> kSpecs = make_specs();

// The result points into the constant table and never needs freeing; null means the name is
// unknown.
const Command* find_command(std::string_view name) {
  // These bounds must cover every row: a new name of 11 or 33 bytes would be in the table but
  // never found. "terminal_list", at 13 bytes, goes on to the loop, while a 6-byte name is turned
  // away here.
  if (name.size() < 12 || name.size() > 32) return nullptr;
  for (const auto& c : kCommands) {
    if (c.name.size() == name.size() && c.name == name) return &c;
  }
  return nullptr;
}

// Runs a body so that its call is answered exactly once, whatever the body does.
void run_body(Body body, Invocation& call, const DesktopStates& states) {
  try {
    body(call, states);
  } catch (const std::exception& e) {
    log_problem("desktop", "command " + call.command + " failed: " + e.what());
    call.resolver.reject(std::string("command failed: ") + e.what());
  } catch (...) {
    // Something thrown that is not a std::exception has no text to pass on.
    call.resolver.reject("command failed");
  }
  // A body that answers later, as those using spawn_command do, has moved the resolver out of the
  // call by now. This catches a body that returned and left it here unanswered.
  if (call.resolver.pending()) call.resolver.reject("command ended without an answer");
}

}  // namespace

std::span<const CommandSpec> command_names() {
  return kSpecs;
}

// The lookup comes before the shutdown check, so an unknown name returns false even while the
// desktop stops. `call` is not moved from until a row is found, which leaves the caller able to
// reject it.
bool dispatch_ipc_command(const std::shared_ptr<const DesktopStates>& states, Invocation&& call) {
  const Command* command = find_command(call.command);
  // A name whose body is not built yet counts as unknown: nothing answers as if it had succeeded.
  if (command == nullptr || command->body == nullptr) return false;
  // Once the desktop stops, a command could start work that nothing would wait for.
  if (!states->shutdown.accepting_commands()) {
    // Taking the call over matches the true returned: the caller has nothing left to answer.
    Invocation refused = std::move(call);
    refused.resolver.reject("the desktop is shutting down");
    return true;
  }
  // In-place bodies run on the calling thread and hold it until they return, so they have to be
  // short.
  if (command->runs == RunsIn::in_place) {
    Invocation owned = std::move(call);
    run_body(command->body, owned, *states);
    return true;
  }
  // Fetched before the post, because the lambda's capture moves `call` and its `app` pointer away.
  auto& runtime = call.app->runtime();
  // The task holds its own reference to the states, so the plain reference given to the body stays
  // valid while it runs. The lambda is mutable because the body needs a call it can modify.
  boost::asio::post(runtime, [body = command->body, states, call = std::move(call)]() mutable {
    run_body(body, call, *states);
  });
  return true;
}

}  // namespace zentravo::shell
