// The page's copy of the desktop's integrations catalog: how each agent's Zentravo plug-in is installed.
// It must say what the desktop's own copy says; the page reads only the provider, mode and steps.
import type { TerminalProviderInfo } from '../../lib/terminalTypes';
import type { PluginInstallStep, TerminalProviderWithSetup } from './controllerTypes';

const PLUGIN_REPOSITORY = 'https://github.com/zen-travo/plugin';

interface PluginRecipe {
  provider: string;
  mode: 'shell' | 'provider-prompt';
  steps: PluginInstallStep[];
}

// The command-line agents install from the same marketplace in the same four steps; only the words of their
// own commands differ.
function marketplaceSteps(cli: string, installVerb: string, loginTarget: string): PluginInstallStep[] {
  return [
    { label: 'Add the Zentravo marketplace', input: `${cli} plugin marketplace add zen-travo/plugin` },
    { label: 'Install the Zentravo plugin', input: `${cli} plugin ${installVerb} zentravo@zentravo` },
    { label: 'Connect your Zentravo account', input: `${cli} mcp login ${loginTarget}` },
    { label: 'Verify the installed plugin', input: `${cli} plugin list` },
  ];
}

export const INTEGRATIONS_CATALOG = {
  schema: 'zentravo.desktop-terminal-integrations.v1',
  catalogVersion: 1,
  pluginRepository: PLUGIN_REPOSITORY,
  providers: [
    {
      provider: 'claude-code',
      mode: 'shell',
      steps: marketplaceSteps('claude', 'install', 'plugin:zentravo:zentravo'),
    },
    { provider: 'codex', mode: 'shell', steps: marketplaceSteps('codex', 'add', 'zentravo') },
    {
      provider: 'cursor',
      mode: 'provider-prompt',
      steps: [
        { label: 'Install the Zentravo plugin', input: `/add-plugin ${PLUGIN_REPOSITORY}` },
        { label: 'Verify the Zentravo connection', input: '/mcp' },
      ],
    },
    {
      provider: 'kimi-code',
      mode: 'provider-prompt',
      steps: [
        { label: 'Install the Zentravo plugin', input: `/plugins install ${PLUGIN_REPOSITORY}` },
        { label: 'Reload installed plugins', input: '/plugins reload' },
        { label: 'Verify the Zentravo connection', input: '/mcp' },
      ],
    },
  ] satisfies PluginRecipe[] as PluginRecipe[],
};

/** A detected provider with how its plug-in is set up: a shell runs every step, an agent prompt only the first. */
export function withPluginSetup(info: TerminalProviderInfo): TerminalProviderWithSetup {
  const recipe = INTEGRATIONS_CATALOG.providers.find((entry) => entry.provider === info.provider);
  const steps = recipe ? recipe.steps.map((step) => ({ ...step })) : [];
  const command = recipe?.mode === 'shell' ? steps.map((step) => step.input).join(' && ') : steps[0]?.input;
  return {
    ...info,
    pluginInstallMode: recipe?.mode ?? 'none',
    pluginInstallCommand: command ? command : null,
    pluginInstallSteps: steps,
    pluginCatalogVersion: INTEGRATIONS_CATALOG.catalogVersion,
  };
}
