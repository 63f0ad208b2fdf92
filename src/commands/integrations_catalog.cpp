/*
 * Turns a JSON text built into the program into the setup command for one requested agent. The
 * text is parsed into a tree, and a small reader per record type copies the wanted keys into plain
 * structs, with nested arrays going through a shared sequence reader. The lookup then compares the
 * schema, picks a recipe by provider name, settles its mode, validates the step inputs, and either
 * joins them or takes the first. Failures travel as Results, and the first one ends the request.
 * Apart from the constant text, nothing is kept between calls.
 */
#include "commands/integrations_catalog.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "common/identifier.hpp"
#include "common/json_reader.hpp"

namespace zentravo::commands {

// Commands are written over the runtime's own types and operations.
using namespace terminals;
namespace {

// Passed along with each step's own input. The joined command is not measured again, so a recipe
// of several steps may come to more than this.
constexpr std::size_t kStepInputLimit = 2000;

// Reviewed by hand: every command here runs on the user's machine with the user's rights.
constexpr std::string_view kCatalog = R"({
  "schema": "zentravo.desktop-terminal-integrations.v1",
  "catalogVersion": 1,
  "pluginRepository": "https://github.com/zen-travo/plugin",
  "providers": [
    {
      "provider": "claude-code",
      "mode": "shell",
      "steps": [
        {
          "label": "Add the Zentravo marketplace",
          "input": "claude plugin marketplace add zen-travo/plugin"
        },
        {
          "label": "Install the Zentravo plugin",
          "input": "claude plugin install zentravo@zentravo"
        },
        {
          "label": "Connect your Zentravo account",
          "input": "claude mcp login plugin:zentravo:zentravo"
        },
        {
          "label": "Verify the installed plugin",
          "input": "claude plugin list"
        }
      ]
    },
    {
      "provider": "codex",
      "mode": "shell",
      "steps": [
        {
          "label": "Add the Zentravo marketplace",
          "input": "codex plugin marketplace add zen-travo/plugin"
        },
        {
          "label": "Install the Zentravo plugin",
          "input": "codex plugin add zentravo@zentravo"
        },
        {
          "label": "Connect your Zentravo account",
          "input": "codex mcp login zentravo"
        },
        {
          "label": "Verify the installed plugin",
          "input": "codex plugin list"
        }
      ]
    },
    {
      "provider": "cursor",
      "mode": "provider-prompt",
      "steps": [
        {
          "label": "Install the Zentravo plugin",
          "input": "/add-plugin https://github.com/zen-travo/plugin"
        },
        {
          "label": "Verify the Zentravo connection",
          "input": "/mcp"
        }
      ]
    },
    {
      "provider": "kimi-code",
      "mode": "provider-prompt",
      "steps": [
        {
          "label": "Install the Zentravo plugin",
          "input": "/plugins install https://github.com/zen-travo/plugin"
        },
        {
          "label": "Reload installed plugins",
          "input": "/plugins reload"
        },
        {
          "label": "Verify the Zentravo connection",
          "input": "/mcp"
        }
      ]
    }
  ]
}
)";

// Applies `read` to the elements in array order. The first one that fails ends the loop with its
// error and drops the items already read; an empty array gives an empty vector, not an error.
template <class T, class Read>
Result<std::vector<T>> read_sequence(const JsonValue& value, Read read) {
  if (!value.is_array()) return json_invalid_type(value, "a sequence");
  std::vector<T> out;
  out.reserve(value.elements.size());
  for (const JsonValue& element : value.elements) {
    auto item = read(element);
    if (!item) return item.error();
    out.push_back(std::move(*item));
  }
  return out;
}

// Every key the desktop reads is required; the other keys are there for the people who review the catalog.
JsonField text_field(std::string_view name, std::string& target) {
  // The lambda holds `target` by reference, so the struct being filled must stay in place until
  // `read_json_struct` has returned. The readers below keep it as a local declared before the
  // field array.
  return {name, Presence::required, PositionalEnd::refused,
          [&target](const JsonValue& v) { return store(target, read_json_string(v)); }};
}

Result<NativePluginStep> read_step(const JsonValue& value) {
  NativePluginStep step;
  const std::array<JsonField, 1> fields = {{text_field("input", step.input)}};
  if (auto read = read_json_struct(value, "NativePluginStep", fields); !read) return read.error();
  return step;
}

Result<NativePluginRecipe> read_recipe(const JsonValue& value) {
  NativePluginRecipe recipe;
  const std::array<JsonField, 3> fields = {{
      text_field("provider", recipe.provider),
      text_field("mode", recipe.mode),
      {"steps", Presence::required, PositionalEnd::refused,
       [&recipe](const JsonValue& v) {
         return store(recipe.steps, read_sequence<NativePluginStep>(v, read_step));
       }},
  }};
  if (auto read = read_json_struct(value, "NativePluginRecipe", fields); !read) return read.error();
  return recipe;
}

}  // namespace

std::string_view embedded_plugin_catalog() {
  return kCatalog;
}

// Checks the form alone: the schema text is copied, not compared, so whoever uses the result has
// to compare it, as `find_plugin_setup_in` does.
Result<NativePluginCatalog> read_plugin_catalog(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return parsed.error();
  NativePluginCatalog catalog;
  const std::array<JsonField, 2> fields = {{
      text_field("schema", catalog.schema),
      {"providers", Presence::required, PositionalEnd::refused,
       [&catalog](const JsonValue& v) {
         return store(catalog.providers, read_sequence<NativePluginRecipe>(v, read_recipe));
       }},
  }};
  if (auto read = read_json_struct(*parsed, "NativePluginCatalog", fields); !read) return read.error();
  return catalog;
}

Result<std::vector<std::string>> collect_step_inputs(const std::vector<NativePluginStep>& steps) {
  std::vector<std::string> inputs;
  inputs.reserve(steps.size());
  for (const NativePluginStep& step : steps) {
    auto input = validate_identifier(step.input, "plugin setup command", kStepInputLimit);
    if (!input) return input.error();
    // The validated text goes on, not `step.input`, so whatever the check trimmed stays out of the
    // command.
    inputs.push_back(std::move(*input));
  }
  return inputs;
}

Result<std::string> first_step_input(const std::vector<std::string>& inputs) {
  if (inputs.empty()) return fail("the embedded plugin setup had no first step");
  return inputs.front();
}

Result<PluginSetupCommand> find_plugin_setup_in(std::string_view catalog, TerminalProvider provider) {
  // Refused before the catalog is parsed, so a plain shell gets this message whatever state the
  // catalog is in.
  if (provider == TerminalProvider::shell) return fail("generic shell setup is not supported");
  auto read = read_plugin_catalog(catalog);
  if (!read) return fail("the embedded plugin setup catalog was invalid: " + read.error().text);
  if (read->schema != kPluginCatalogSchema)
    return fail("the embedded plugin setup catalog schema was unsupported");

  // The match is exact on the provider's text form, and with two recipes for one provider the
  // first wins. `recipe` points into `read->providers`, so `read` must stay unchanged while it is
  // in use.
  const auto recipe = std::ranges::find(read->providers, to_text(provider), &NativePluginRecipe::provider);
  if (recipe == read->providers.end()) {
    return fail("no reviewed plugin setup exists for " + std::string(provider_label(provider)));
  }
  PluginSetupMode mode;
  if (recipe->mode == "shell") {
    mode = PluginSetupMode::shell;
  } else if (recipe->mode == "provider-prompt") {
    mode = PluginSetupMode::provider_prompt;
  } else {
    return fail("the embedded plugin setup mode was unsupported");
  }

  // All steps are validated in both modes, so a bad later step refuses a prompt recipe too,
  // although only its first step would be typed.
  auto inputs = collect_step_inputs(recipe->steps);
  if (!inputs) return inputs.error();
  // A recipe without steps would open a terminal that sets up nothing; that is refused in both modes.
  auto first = first_step_input(*inputs);
  if (!first) return first.error();
  // For the `cursor` recipe this returns its `/add-plugin` step with the flag false; the `/mcp`
  // step is left out.
  if (mode == PluginSetupMode::provider_prompt) return PluginSetupCommand{std::move(*first), false};

  std::string joined;
  for (const std::string& input : *inputs) {
    // `&&` runs a step only when the one before it succeeded, so a failed marketplace step keeps
    // the install from running. The `codex` recipe becomes "codex plugin marketplace add
    // zen-travo/plugin && codex plugin add zentravo@zentravo && codex mcp login zentravo && codex
    // plugin list".
    if (!joined.empty()) joined += " && ";
    joined += input;
  }
  return PluginSetupCommand{std::move(joined), true};
}

Result<PluginSetupCommand> find_plugin_setup(TerminalProvider provider) {
  return find_plugin_setup_in(embedded_plugin_catalog(), provider);
}

}  // namespace zentravo::commands
