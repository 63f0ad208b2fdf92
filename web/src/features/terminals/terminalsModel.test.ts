import { afterEach, describe, expect, it, vi } from 'vitest';
import { setBridge } from '../../lib/ipc';
import type { ProviderEventEnvelope, TerminalProviderInfo, TerminalSummary } from '../../lib/terminalTypes';
import { FakeBridge } from '../../test/fakeBridge';
import { withPluginSetup } from './integrationsCatalog';
import { SettledIds, bracketedPasteInput, mergeTerminals } from './terminalLists';
import { PROVIDER_EVENT, PROVIDER_EVENT_SETTLED, TERMINAL_CHANGED_EVENT, TerminalsModel } from './terminalsModel';

const SCOPE = '["https://api.example","u1"]';

function terminal(id: string, more: Partial<TerminalSummary> = {}): TerminalSummary {
  return {
    id,
    scopeId: SCOPE,
    deviceId: 'd',
    workspaceId: 'w1',
    channelId: 'c',
    title: id,
    provider: 'codex',
    purpose: 'work',
    cwd: '/p',
    status: 'running',
    stopReason: null,
    providerSessionId: null,
    providerSessionEstablished: false,
    resumeCapabilityVerified: false,
    launchGuardVersion: 1,
    createdAt: 1,
    updatedAt: 1,
    archivedAt: null,
    exitCode: null,
    lastError: null,
    ...more,
  };
}

function turnQuestion(id: string, terminalId = 't1', occurredAt = '2026-12-13T04:00:00Z'): ProviderEventEnvelope {
  return {
    schema: 'zentravo.provider-event.v1',
    id,
    occurredAt,
    provider: 'codex',
    kind: 'turn.completed',
    blocking: false,
    terminal: { id: terminalId, scopeId: SCOPE, workspaceId: 'w1' },
    event: { last_assistant_message: `Question ${id}?` },
  };
}

function permission(id: string): ProviderEventEnvelope {
  return { ...turnQuestion(id), kind: 'input.permission-requested', blocking: true, event: { tool_name: 'Bash' } };
}

type Script = Record<string, (args: Record<string, unknown>) => unknown>;

async function settle(): Promise<void> {
  for (let i = 0; i < 10; i += 1) await Promise.resolve();
}

/** A model attached to scope/w1 in a desktop that answers from `script`. */
async function started(script: Script = {}) {
  const defaults: Script = {
    terminal_runtime_enabled: () => true,
    terminal_list: () => [terminal('t1')],
    terminal_provider_info: () => [],
    terminal_provider_events: () => [],
  };
  const answers = { ...defaults, ...script };
  const bridge = new FakeBridge(async (cmd, args) => {
    const answer = answers[cmd];
    return answer ? answer(args) : null;
  });
  setBridge(bridge);
  const model = new TerminalsModel(true);
  model.attach(SCOPE, 'w1');
  await settle();
  return { model, bridge, answers, state: () => model.getSnapshot() };
}

afterEach(() => {
  setBridge(null);
  vi.restoreAllMocks();
});

describe('terminal list helpers', () => {
  it('keeps a held summary at least as new as the fetched one, and sorts newest first', () => {
    const merged = mergeTerminals(
      [
        terminal('a', { updatedAt: 5, title: 'fetched' }),
        terminal('b', { updatedAt: 5, title: 'fetched' }),
        terminal('c', { updatedAt: 1 }),
      ],
      [
        terminal('a', { updatedAt: 4, title: 'held' }),
        terminal('b', { updatedAt: 5, title: 'held' }),
        terminal('d', { updatedAt: 9 }),
      ],
    );
    expect(merged.map((t) => `${t.id}:${t.title}`)).toEqual(['d:d', 'a:fetched', 'b:held', 'c:c']);
  });

  it('forgets the oldest settled id past its limit', () => {
    const settled = new SettledIds(3);
    for (const id of ['a', 'b', 'c', 'd']) settled.add(id);
    expect([...settled.view()]).toEqual(['b', 'c', 'd']);
  });

  it('remembers 4096 settled ids by default', () => {
    const settled = new SettledIds();
    for (let i = 0; i <= 4096; i += 1) settled.add(`e${i}`);
    expect([settled.has('e0'), settled.has('e1'), settled.has('e4096')]).toEqual([false, true, true]);
  });

  it.each([
    ['plain', 'yes', '\u001b[200~yes\u001b[201~\r'],
    ['line ends become line feeds', 'a\r\nb\rc\nd', '\u001b[200~a\nb\nc\nd\u001b[201~\r'],
  ])('bracketed paste: %s', (_name, text, sent) => expect(bracketedPasteInput(text)).toBe(sent));
});

describe('withPluginSetup', () => {
  const info = (provider: TerminalProviderInfo['provider']): TerminalProviderInfo => ({
    provider,
    label: provider,
    executable: provider,
    installed: true,
    supportsExactResume: false,
    eventBridgeReady: true,
  });

  it.each([
    [
      'claude-code',
      'shell',
      'claude plugin marketplace add zen-travo/plugin && claude plugin install zentravo@zentravo && claude mcp login plugin:zentravo:zentravo && claude plugin list',
      4,
    ],
    [
      'codex',
      'shell',
      'codex plugin marketplace add zen-travo/plugin && codex plugin add zentravo@zentravo && codex mcp login zentravo && codex plugin list',
      4,
    ],
    ['cursor', 'provider-prompt', '/add-plugin https://github.com/zen-travo/plugin', 2],
    ['kimi-code', 'provider-prompt', '/plugins install https://github.com/zen-travo/plugin', 3],
    ['shell', 'none', null, 0],
  ] as const)('%s', (provider, mode, command, steps) => {
    const setup = withPluginSetup(info(provider));
    expect([
      setup.pluginInstallMode,
      setup.pluginInstallCommand,
      setup.pluginInstallSteps.length,
      setup.pluginCatalogVersion,
    ]).toEqual([mode, command, steps, 1]);
  });
});

describe('terminals model subscriptions', () => {
  it('subscribes to the three events before it fetches, and ends them on detach', async () => {
    const { model, bridge } = await started();
    const order = bridge.calls.map((c) => c.cmd);
    expect(order).toEqual([
      'terminal_runtime_enabled',
      'terminal_list',
      'terminal_provider_info',
      'terminal_provider_events',
    ]);
    expect([...bridge.listeners.values()].map((l) => l.event).sort()).toEqual(
      [PROVIDER_EVENT, PROVIDER_EVENT_SETTLED, TERMINAL_CHANGED_EVENT].sort(),
    );
    model.detach();
    expect(bridge.listeners.size).toBe(0);
  });

  it('a failed subscription ends the others, shows the error and fetches nothing', async () => {
    const bridge = new FakeBridge(async (cmd) => (cmd === 'terminal_runtime_enabled' ? true : []));
    const listen = bridge.listen.bind(bridge);
    bridge.listen = (event, handler) => {
      if (event === PROVIDER_EVENT_SETTLED) throw new Error('event bus closed');
      return listen(event, handler);
    };
    setBridge(bridge);
    const model = new TerminalsModel(true);
    model.attach(SCOPE, 'w1');
    await settle();
    expect(bridge.listeners.size).toBe(0);
    expect(bridge.calls.map((c) => c.cmd)).toEqual(['terminal_runtime_enabled']);
    expect(model.getSnapshot().error).toBe('event bus closed');
  });

  it('outside the desktop it never becomes available and stops loading at once', async () => {
    const model = new TerminalsModel(false);
    expect(model.getSnapshot().isLoading).toBe(false);
    model.attach(SCOPE, 'w1');
    await settle();
    expect([model.getSnapshot().available, model.getSnapshot().isLoading]).toEqual([false, false]);
  });
});

describe('terminals model operations', () => {
  it.each([
    ['reopenTerminal', 'Terminal not found'],
    ['startNewTerminal', 'Terminal not found'],
    ['archiveTerminal', 'Terminal not found'],
    ['discardUnknownTerminal', 'Unknown terminal not found'],
  ] as const)('%s of a terminal not held fails before any call and shows the error', async (operation, text) => {
    const { model, bridge, state } = await started();
    const before = bridge.calls.length;
    await expect(model[operation]('nope')).rejects.toThrow(text);
    expect(bridge.calls.length).toBe(before);
    expect(state().error).toBe(text);
  });

  it.each([
    [
      'reopen into a resumed session',
      'reopenTerminal',
      { providerSessionEstablished: true },
      'Resumed the saved Codex session.',
    ],
    ['reopen into a fresh session', 'reopenTerminal', {}, 'Started a fresh Codex session.'],
    ['start new', 'startNewTerminal', {}, 'Started a new Codex session. Your earlier terminal history is still above.'],
  ] as const)('%s says so in the Captain chat', async (_name, operation, answer, said) => {
    const { model, state } = await started({
      terminal_reopen: () => terminal('t1', { updatedAt: 2, ...answer }),
      terminal_start_new: () => terminal('t1', { updatedAt: 2, ...answer }),
    });
    await model[operation]('t1');
    expect(state().messages.map((m) => [m.role, m.terminalId, m.text])).toEqual([['captain', 't1', said]]);
    expect(state().terminals.map((t) => t.updatedAt)).toEqual([2]);
  });

  it('creates a terminal in its workspace and greets it', async () => {
    const { model, bridge, state } = await started({
      terminal_create: () => terminal('t2', { provider: 'claude-code', updatedAt: 3 }),
    });
    await model.createTerminal({ provider: 'claude-code', cwd: '/src' });
    expect(bridge.calls.at(-1)).toEqual({
      cmd: 'terminal_create',
      args: { input: { provider: 'claude-code', cwd: '/src', workspaceId: 'w1' } },
    });
    expect(state().terminals.map((t) => t.id)).toEqual(['t2', 't1']);
    expect(state().messages.map((m) => m.text)).toEqual(['Claude Code is ready. Tell me what you want it to do.']);
    expect(state().messages[0]!.id).toMatch(/^captain-\d+-[0-9a-z]{0,6}$/);
  });

  it('losing the terminal owner empties the model; creating then fails and sends nothing', async () => {
    const { model, bridge, state } = await started({ terminal_provider_events: () => [permission('e1')] });
    model.attach(null, 'w1');
    await settle();
    expect([state().available, state().terminals, state().questions]).toEqual([false, [], []]);
    const before = bridge.calls.length;
    await expect(model.createTerminal({ provider: 'codex', cwd: '/' })).rejects.toThrow(
      'A signed-in terminal owner is required',
    );
    await expect(model.answerQuestion('provider:e1', { action: 'allow' })).rejects.toThrow('Question not found');
    expect(bridge.calls.length).toBe(before);
  });

  it('answers a blocking question with its decision and label, and remembers it as settled', async () => {
    const { model, bridge, state, answers } = await started({ terminal_provider_events: () => [permission('e1')] });
    await model.answerQuestion('provider:e1', { action: 'allow' }, 'Allowed');
    expect(bridge.calls.at(-1)).toEqual({
      cmd: 'terminal_answer_event',
      args: { eventId: 'e1', decision: { action: 'allow' } },
    });
    expect(state().questions.map((q) => [q.status, q.answer])).toEqual([['answered', 'Allowed']]);
    expect(state().pendingCount).toBe(0);
    // The desktop still lists it: the settled id keeps the refresh from bringing a pending copy back.
    answers.terminal_provider_events = () => [permission('e1')];
    await model.refresh();
    expect(state().questions.map((q) => q.status)).toEqual(['answered']);
  });

  it('dismisses a question natively and locally', async () => {
    const { model, bridge, state } = await started({ terminal_provider_events: () => [turnQuestion('e1')] });
    await model.dismissQuestion('provider:e1');
    expect(bridge.calls.at(-1)).toEqual({
      cmd: 'terminal_resolve_provider_event',
      args: { eventId: 'e1', resolution: 'dismissed' },
    });
    expect(state().questions[0]!.status).toBe('dismissed');
  });

  it('replies to a free-text question as one bracketed paste, resolves it and records the exchange', async () => {
    const { model, bridge, state } = await started({ terminal_provider_events: () => [turnQuestion('e1')] });
    await model.replyToQuestion('provider:e1', '  yes\r\nplease  ');
    const sent = bridge.calls.slice(-2);
    expect(sent[0]!.cmd).toBe('terminal_write');
    expect(atob(sent[0]!.args.dataBase64 as string)).toBe('\u001b[200~yes\nplease\u001b[201~\r');
    expect(sent[1]).toEqual({
      cmd: 'terminal_resolve_provider_event',
      args: { eventId: 'e1', resolution: 'answered' },
    });
    expect(state().questions.map((q) => [q.status, q.answer])).toEqual([['answered', 'yes\r\nplease']]);
    expect(state().messages.map((m) => [m.role, m.text])).toEqual([
      ['user', 'yes\r\nplease'],
      ['captain', 'Sent to Codex. I’ll bring any question back here and into Inbox.'],
    ]);
    expect(state().messages[1]!.createdAt - state().messages[0]!.createdAt).toBe(1);
  });

  it('a reply whose write fails leaves the question pending, resolves nothing and shows the error', async () => {
    const { model, bridge, state } = await started({
      terminal_provider_events: () => [turnQuestion('e1')],
      terminal_write: () => Promise.reject('terminal input exceeded 256 KiB'),
    });
    await expect(model.replyToQuestion('provider:e1', 'yes')).rejects.toThrow('terminal input exceeded 256 KiB');
    expect(bridge.calls.map((c) => c.cmd)).not.toContain('terminal_resolve_provider_event');
    expect(state().questions.map((q) => q.status)).toEqual(['pending']);
    expect(state().messages).toEqual([]);
    expect(state().error).toBe('terminal input exceeded 256 KiB');
  });

  it('a blocking question refuses a free-text reply', async () => {
    const { model } = await started({ terminal_provider_events: () => [permission('e1')] });
    await expect(model.replyToQuestion('provider:e1', 'yes')).rejects.toThrow(
      'This question requires its structured answer controls',
    );
  });

  it('a prompt answers the newest open question even when the resolve fails', async () => {
    const { model, bridge, state } = await started({
      terminal_provider_events: () => [
        turnQuestion('old', 't1', '2026-12-13T01:00:00Z'),
        turnQuestion('new', 't1', '2026-12-13T02:00:00Z'),
      ],
      terminal_resolve_provider_event: () =>
        Promise.reject('this terminal question is no longer waiting for an answer'),
    });
    await model.sendPrompt('t1', '  go on  ');
    expect(bridge.calls.slice(-2)).toEqual([
      { cmd: 'terminal_prompt', args: { terminalId: 't1', prompt: 'go on' } },
      { cmd: 'terminal_resolve_provider_event', args: { eventId: 'new', resolution: 'answered' } },
    ]);
    expect(state().questions.map((q) => `${q.eventId}:${q.status}`)).toEqual(['new:answered', 'old:pending']);
    expect(state().messages.map((m) => m.text)).toEqual([
      'go on',
      'Sent to Codex. I’ll bring any question back here and into Inbox.',
    ]);
    expect(state().error).toBeNull();
  });

  it('stamps a prompt when it is sent, and a question asked while its call is out stays open after it', async () => {
    let confirm = () => {};
    const { model, bridge, state } = await started({
      terminal_provider_events: () => [turnQuestion('before', 't1', '2026-12-13T01:00:00Z')],
      terminal_prompt: () => new Promise<null>((resolve) => (confirm = () => resolve(null))),
    });
    const sentAt = Date.now();
    const sent = model.sendPrompt('t1', 'go on');
    await settle();
    const askedAt = new Date(Date.now() + 5).toISOString();
    bridge.emit(PROVIDER_EVENT, turnQuestion('reply', 't1', askedAt));
    vi.spyOn(Date, 'now').mockReturnValue(Date.parse(askedAt) + 400);
    confirm();
    await sent;
    expect(state().messages[0]!.createdAt).toBeGreaterThanOrEqual(sentAt);
    expect(state().messages[0]!.createdAt).toBeLessThan(Date.parse(askedAt));
    expect(
      state()
        .questions.map((q) => `${q.eventId}:${q.status}`)
        .sort(),
    ).toEqual(['before:answered', 'reply:pending']);
  });

  it.each([
    ['only spaces send nothing', '   ', undefined],
    ['a failed prompt changes nothing', 'hi', 'a terminal prompt cannot be empty'],
  ])('sendPrompt: %s', async (_name, text, refusal) => {
    const { model, bridge, state } = await started({
      terminal_prompt: () => (refusal ? Promise.reject(refusal) : null),
    });
    const before = bridge.calls.length;
    const sent = model.sendPrompt('t1', text);
    if (refusal) await expect(sent).rejects.toThrow(refusal);
    else await sent;
    expect(bridge.calls.length - before).toBe(refusal ? 1 : 0);
    expect([state().messages, state().error]).toEqual([[], null]);
  });

  it('names "the provider" for a prompt to a terminal it does not hold', async () => {
    const { model, state } = await started();
    await model.sendPrompt('elsewhere', 'hi');
    expect(state().messages[1]!.text).toBe('Sent to the provider. I’ll bring any question back here and into Inbox.');
  });

  it.each([
    ['not installed', { installed: false }, 'Cursor must be installed before its Zentravo plugin can be configured.'],
    ['no setup', { provider: 'shell' as const }, 'No plugin setup is available for Cursor.'],
  ])('installPlugin refuses when %s', async (_name, change, text) => {
    const { model } = await started();
    const provider = withPluginSetup({
      provider: 'cursor',
      label: 'Cursor',
      executable: 'cursor-agent',
      installed: true,
      supportsExactResume: false,
      eventBridgeReady: true,
      ...change,
    });
    await expect(model.installPlugin(provider)).rejects.toThrow(text);
  });

  it.each([
    [
      'cursor',
      [
        'I started the plugin install. When it finishes, use the provider’s follow-up steps: Verify the Zentravo connection: /mcp',
      ],
    ],
    ['claude-code', []],
  ] as const)('installPlugin for %s starts a setup terminal', async (provider, said) => {
    const { model, bridge, state } = await started({
      terminal_create_setup: () => terminal('s1', { provider, purpose: 'plugin_setup', updatedAt: 7 }),
    });
    const info = withPluginSetup({
      provider,
      label: provider,
      executable: provider,
      installed: true,
      supportsExactResume: false,
      eventBridgeReady: true,
    });
    await model.installPlugin(info);
    expect(bridge.calls.at(-1)).toEqual({
      cmd: 'terminal_create_setup',
      args: { input: { provider, workspaceId: 'w1' } },
    });
    expect(state().terminals[0]!.id).toBe('s1');
    expect(state().messages.map((m) => m.text)).toEqual(said);
  });

  it('a terminal that leaves the running states has its pending questions dismissed locally', async () => {
    const { bridge, state } = await started({ terminal_provider_events: () => [turnQuestion('e1'), permission('e2')] });
    const before = bridge.calls.length;
    bridge.emit(TERMINAL_CHANGED_EVENT, terminal('t1', { status: 'exited', updatedAt: 5 }));
    expect(state().questions.map((q) => q.status)).toEqual(['dismissed', 'dismissed']);
    expect(bridge.calls.length).toBe(before);
  });

  it('a settled event marks its questions and a later refresh leaves them out', async () => {
    const { bridge, state } = await started({ terminal_provider_events: () => [turnQuestion('e1')] });
    bridge.emit(PROVIDER_EVENT_SETTLED, { eventId: 'e1', terminalId: 't1', resolution: 'answered' });
    expect(state().questions.map((q) => q.status)).toEqual(['answered']);
    bridge.emit(PROVIDER_EVENT, turnQuestion('e1'));
    expect(state().questions).toHaveLength(1);
  });

  it('a prompt submitted in the terminal answers the newest open question', async () => {
    const { bridge, state } = await started({ terminal_provider_events: () => [turnQuestion('e1')] });
    bridge.emit(PROVIDER_EVENT, { ...turnQuestion('p1'), kind: 'turn.prompt-submitted', event: {} });
    expect(state().questions.map((q) => [q.status, q.answer])).toEqual([['answered', 'Answered in terminal']]);
  });
});

describe('a model followed again after another screen', () => {
  it('keeps its Captain chat, drafts and handled questions, and takes the desktop’s word for the rest', async () => {
    const { model, bridge, answers, state } = await started({
      terminal_list: () => [terminal('t1'), terminal('t2')],
      terminal_provider_events: () => [turnQuestion('e1'), turnQuestion('e2', 't2', '2026-12-13T05:00:00Z')],
      terminal_prompt: () => null,
      terminal_resolve_provider_event: () => null,
    });
    await model.sendPrompt('t1', 'Ship it');
    model.captainDrafts.setText('t2', 'half a thought');
    expect(state().questions.map((q) => [q.eventId, q.status])).toEqual([
      ['e2', 'pending'],
      ['e1', 'answered'],
    ]);

    model.detach();
    // Missed while away: t2 was archived from the web and its question settled there.
    answers.terminal_list = () => [terminal('t1')];
    answers.terminal_provider_events = () => [];
    model.attach(SCOPE, 'w1');
    await settle();

    expect(bridge.calls.filter((c) => c.cmd === 'terminal_list')).toHaveLength(2);
    expect(state().terminals.map((t) => t.id)).toEqual(['t1']);
    expect(state().questions.map((q) => [q.eventId, q.status, q.answer])).toEqual([['e1', 'answered', 'Ship it']]);
    expect(state().messages.map((m) => m.text)).toEqual([
      'Ship it',
      'Sent to Codex. I’ll bring any question back here and into Inbox.',
    ]);
    expect(model.captainDrafts.get('t2').text).toBe('half a thought');
  });

  it('starts empty for another workspace', async () => {
    const { model, state } = await started({ terminal_prompt: () => null });
    await model.sendPrompt('t1', 'Ship it');
    model.captainDrafts.setText('t1', 'more');
    model.detach();
    model.attach(SCOPE, 'w2');
    expect([state().messages, model.captainDrafts.get('t1').text]).toEqual([[], '']);
  });
});
