import { fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { TerminalSummary } from '../../../lib/terminalTypes';
import { CaptainDrafts } from '../captainDrafts';
import type { TerminalProviderWithSetup, TerminalsController } from '../controllerTypes';
import { TerminalWorkspace } from './TerminalWorkspace';

function terminal(id: string, more: Partial<TerminalSummary> = {}): TerminalSummary {
  return {
    id,
    scopeId: 's',
    deviceId: 'd',
    workspaceId: 'w',
    channelId: `terminal:${id}`,
    title: `Job ${id}`,
    provider: 'codex',
    purpose: 'work',
    cwd: '/src',
    status: 'running',
    stopReason: null,
    providerSessionId: null,
    providerSessionEstablished: false,
    resumeCapabilityVerified: false,
    launchGuardVersion: 1,
    createdAt: 0,
    updatedAt: Date.now(),
    archivedAt: null,
    exitCode: null,
    lastError: null,
    ...more,
  };
}

function controller(more: Partial<TerminalsController> = {}): TerminalsController {
  const fail = vi.fn(async () => {
    throw new Error('not used');
  });
  return {
    available: true,
    isLoading: false,
    error: null,
    terminals: [],
    providers: [],
    questions: [],
    messages: [],
    pendingCount: 0,
    createTerminal: fail,
    reopenTerminal: fail,
    startNewTerminal: fail,
    discardUnknownTerminal: fail,
    archiveTerminal: fail,
    sendPrompt: fail,
    writeTerminal: fail,
    answerQuestion: fail,
    replyToQuestion: fail,
    dismissQuestion: fail,
    installPlugin: fail,
    refresh: fail,
    captainDrafts: new CaptainDrafts(),
    ...more,
  };
}

function show(c: TerminalsController, selectedTerminalId?: string) {
  const onSelectTerminal = vi.fn();
  render(
    <TerminalWorkspace
      controller={c}
      selectedTerminalId={selectedTerminalId}
      onNewTerminalOpened={() => undefined}
      onSelectTerminal={onSelectTerminal}
    />,
  );
  return onSelectTerminal;
}

describe('the overview', () => {
  it('puts archived terminals under their own heading with Resume or Reopen by what the agent can do', () => {
    show(
      controller({
        terminals: [
          terminal('live', { channelId: 'room-7' }),
          terminal('old', {
            status: 'archived',
            provider: 'claude-code',
            providerSessionEstablished: true,
            resumeCapabilityVerified: true,
          }),
          terminal('gone', { status: 'archived' }),
        ],
      }),
    );
    const archived = screen.getByTestId('terminals-archived');
    expect(within(archived).queryByTestId('terminal-card-live')).toBeNull();
    expect(screen.getByTestId('terminal-resume-old')).toHaveTextContent(/^ ?Resume$/);
    expect(screen.getByTestId('terminal-resume-gone')).toHaveTextContent(/^ ?Reopen$/);
    expect(within(screen.getByTestId('terminal-card-old')).getByTestId('terminal-card-status')).toHaveTextContent(
      'Claude Code · Archived · ready to resume · now',
    );
    expect(screen.getByTestId('terminal-room-live')).toBeInTheDocument();
    expect(screen.queryByTestId('terminal-room-old')).toBeNull();
    expect(screen.queryByTestId('terminal-resume-live')).toBeNull();
  });

  it('shows the overview for a chosen terminal that is not in the list', () => {
    show(controller({ terminals: [terminal('t1')] }), 'missing');
    expect(screen.getByTestId('terminals-overview')).toBeInTheDocument();
    expect(screen.queryByTestId('terminals-crumb-title')).toBeNull();
  });

  it('says where terminals run when the desktop cannot run them, keeping both header buttons', () => {
    show(controller({ available: false }));
    expect(screen.getByText('Terminals run in the desktop app')).toBeInTheDocument();
    expect(screen.getByTestId('new-terminal')).toBeInTheDocument();
    expect(screen.getByTestId('terminal-settings')).toBeInTheDocument();
  });
});

describe('the new-terminal dialog', () => {
  it('with no agent installed preselects Claude Code and allows nothing', () => {
    show(controller());
    fireEvent.click(screen.getByTestId('new-terminal'));
    for (const provider of ['claude-code', 'codex', 'cursor', 'kimi-code']) {
      expect(screen.getByTestId(`new-terminal-provider-${provider}`)).toBeDisabled();
    }
    expect(screen.queryByTestId('new-terminal-provider-shell')).toBeNull();
    expect(screen.getByTestId('new-terminal-provider-claude-code')).toHaveAttribute('aria-pressed', 'true');
    fireEvent.change(screen.getByTestId('new-terminal-cwd'), { target: { value: '/src' } });
    expect(screen.getByTestId('create-terminal-submit')).toBeDisabled();
    expect(screen.getByTestId('new-terminal-title')).toHaveFocus();
  });

  it('keeps the dialog open with the refusal and a usable button after a failed start', async () => {
    const createTerminal = vi.fn(async () => {
      throw new Error('Codex could not start');
    });
    const codex = {
      provider: 'codex',
      label: 'Codex',
      executable: 'codex',
      installed: true,
    } as TerminalProviderWithSetup;
    show(controller({ providers: [codex], createTerminal }));
    fireEvent.click(screen.getByTestId('new-terminal'));
    fireEvent.change(screen.getByTestId('new-terminal-cwd'), { target: { value: ' /src ' } });
    fireEvent.click(screen.getByTestId('create-terminal-submit'));
    expect(await screen.findByTestId('new-terminal-error')).toHaveTextContent('Codex could not start');
    expect(screen.getByTestId('create-terminal-submit')).toHaveTextContent('Start terminal');
    expect(screen.getByTestId('create-terminal-submit')).toBeEnabled();
    expect(createTerminal).toHaveBeenCalledWith({ provider: 'codex', cwd: '/src' });
  });
});

describe('the setup dialog', () => {
  function provider(more: Partial<TerminalProviderWithSetup>): TerminalProviderWithSetup {
    return {
      provider: 'codex',
      label: 'Codex',
      executable: 'codex',
      installed: true,
      supportsExactResume: true,
      eventBridgeReady: true,
      pluginInstallMode: 'shell',
      pluginInstallCommand: 'codex plugin add zentravo',
      pluginInstallSteps: [{ label: 'Add the plugin', input: 'codex plugin add zentravo' }],
      pluginCatalogVersion: 3,
      ...more,
    };
  }

  it('describes each provider by what was found on this machine', () => {
    show(
      controller({
        providers: [
          provider({}),
          provider({
            provider: 'cursor',
            label: 'Cursor',
            executable: 'cursor-agent',
            supportsExactResume: false,
            eventBridgeReady: false,
          }),
          provider({ provider: 'kimi-code', label: 'Kimi Code', executable: 'kimi', installed: false }),
        ],
      }),
    );
    fireEvent.click(screen.getByTestId('terminal-settings'));
    const row = (id: string) => screen.getByTestId(`plugin-provider-${id}`).textContent;
    expect(row('codex')).toContain('codex found · resume command verified on this installed version');
    expect(row('codex')).toContain(
      'Native relay available for this provider’s supported hook events; run setup to connect the plugin.',
    );
    expect(row('cursor')).toContain('cursor-agent found · restartable; exact resume was not verified');
    expect(row('cursor')).toContain('No verified hook relay is available for this installed provider.');
    expect(row('kimi-code')).toContain('kimi was not found on this machine');
    expect(row('kimi-code')).not.toContain('relay');
    expect(screen.getByTestId('configure-plugin-kimi-code')).toBeDisabled();
  });

  it('shows a refused setup at the bottom and frees the buttons, then opens the setup terminal', async () => {
    let refuse = true;
    const installPlugin = vi.fn(async () => {
      if (refuse) throw new Error('No plugin setup is available for Codex.');
      return terminal('setup', { purpose: 'plugin_setup' });
    });
    const onSelect = show(
      controller({ providers: [provider({ pluginInstallMode: 'provider-prompt' })], installPlugin }),
    );
    fireEvent.click(screen.getByTestId('terminal-settings'));
    fireEvent.click(screen.getByTestId('configure-plugin-codex'));
    expect(screen.getByTestId('plugin-setup-preview')).toHaveTextContent(
      'Plugin catalog v3. Step 1 is sent visibly after you confirm; follow-up checks appear in Captain.',
    );
    fireEvent.click(screen.getByTestId('confirm-plugin-setup'));
    expect(await screen.findByTestId('plugin-setup-error')).toHaveTextContent(
      'No plugin setup is available for Codex.',
    );
    expect(screen.getByTestId('confirm-plugin-setup')).toHaveTextContent('Open setup terminal');
    expect(screen.getByTestId('confirm-plugin-setup')).toBeEnabled();
    expect(screen.getByTestId('configure-plugin-codex')).toBeEnabled();

    refuse = false;
    fireEvent.click(screen.getByTestId('confirm-plugin-setup'));
    await vi.waitFor(() => expect(onSelect).toHaveBeenCalledWith('setup'));
    expect(screen.queryByTestId('terminal-dialog')).toBeNull();
  });
});
