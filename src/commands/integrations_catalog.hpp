#pragma once
// The reviewed plug-in setup recipes the desktop carries, one per agent: the commands that install and
// connect the Zentravo plug-in inside that agent. The catalog is a JSON text built into the program and
// read strictly on every request, so nothing of it outlives the request that needed it.
//
// Thread affinity: any thread; everything here is pure.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "terminals/runtime/records/terminal_record.hpp"
#include "terminals/runtime/sessions/launch_command.hpp"

namespace zentravo::commands {

inline constexpr std::string_view kPluginCatalogSchema = "zentravo.desktop-terminal-integrations.v1";

// How a recipe reaches the agent: its steps run in the command interpreter, or its first step is typed
// into the running agent.
enum class PluginSetupMode { shell, provider_prompt };

struct NativePluginStep {
  std::string input;
};

struct NativePluginRecipe {
  std::string provider;
  std::string mode;  // kept as written: an unknown mode is refused only once its recipe is chosen
  std::vector<NativePluginStep> steps;
};

struct NativePluginCatalog {
  std::string schema;
  std::vector<NativePluginRecipe> providers;
};

// The catalog built into the program.
std::string_view embedded_plugin_catalog();

// Reads a catalog by the reading rules: the read keys required, none of them twice, other keys ignored,
// nothing but white space after the document. The error is the JSON reader's.
Result<NativePluginCatalog> read_plugin_catalog(std::string_view text);

// Every step's input, trimmed and checked as a "plugin setup command", in order; the first failure ends it.
Result<std::vector<std::string>> collect_step_inputs(const std::vector<NativePluginStep>& steps);

// The first input, or "the embedded plugin setup had no first step".
Result<std::string> first_step_input(const std::vector<std::string>& inputs);

// The setup command of `provider` from the catalog text `catalog`: all steps joined with " && " for the
// command interpreter, or the first step alone to be typed into the agent.
Result<terminals::PluginSetupCommand> find_plugin_setup_in(std::string_view catalog,
                                                           terminals::TerminalProvider provider);

// The same, from the embedded catalog.
Result<terminals::PluginSetupCommand> find_plugin_setup(terminals::TerminalProvider provider);

}  // namespace zentravo::commands
