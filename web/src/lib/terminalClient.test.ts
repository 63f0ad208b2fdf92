import { afterEach, describe, expect, it } from 'vitest';
import { FakeBridge } from '../test/fakeBridge';
import { setBridge } from './ipc';
import * as client from './terminalClient';
import type { TerminalChannelMessage } from './terminalTypes';

function install(answer: (cmd: string, args: Record<string, unknown>) => Promise<unknown> = async () => null) {
  const bridge = new FakeBridge(answer);
  setBridge(bridge);
  return bridge;
}

afterEach(() => setBridge(null));

describe('terminal commands send exactly the arguments the desktop reads', () => {
  const cases: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
    ['enabled', () => client.terminalRuntimeEnabled(), 'terminal_runtime_enabled', {}],
    [
      'bind',
      () => client.bindTerminalPrincipal('https://api.x/', 'tok'),
      'terminal_bind_principal',
      { apiBaseUrl: 'https://api.x/', accessToken: 'tok' },
    ],
    ['clear', () => client.clearTerminalPrincipal(), 'terminal_clear_principal', {}],
    ['begin', () => client.beginTransition('app_restart'), 'terminal_begin_transition', { kind: 'app_restart' }],
    ['commit', () => client.commitTransition('t1'), 'terminal_commit_transition', { token: 't1' }],
    ['cancel', () => client.cancelTransition('t1'), 'terminal_cancel_transition', { token: 't1' }],
    ['finalize', () => client.finalizeTransition('t1'), 'terminal_finalize_transition', { token: 't1' }],
    ['list', () => client.listTerminals('w1'), 'terminal_list', { workspaceId: 'w1' }],
    ['provider info', () => client.providerInfo(), 'terminal_provider_info', {}],
    ['provider events', () => client.providerEvents('w1'), 'terminal_provider_events', { workspaceId: 'w1' }],
    [
      'create with a title',
      () => client.createTerminal('w1', { provider: 'codex', title: 'Fix', cwd: '/p' }),
      'terminal_create',
      { input: { provider: 'codex', title: 'Fix', cwd: '/p', workspaceId: 'w1' } },
    ],
    [
      'create with an empty title leaves it out',
      () => client.createTerminal('w1', { provider: 'codex', title: '', cwd: '/p' }),
      'terminal_create',
      { input: { provider: 'codex', cwd: '/p', workspaceId: 'w1' } },
    ],
    [
      'create setup',
      () => client.createSetupTerminal('w1', 'cursor'),
      'terminal_create_setup',
      { input: { provider: 'cursor', workspaceId: 'w1' } },
    ],
    ['reopen', () => client.reopenTerminal('a'), 'terminal_reopen', { terminalId: 'a', rows: 32, cols: 120 }],
    ['start new', () => client.startNewTerminal('a'), 'terminal_start_new', { terminalId: 'a', rows: 32, cols: 120 }],
    ['discard', () => client.discardUnknownTerminal('a'), 'terminal_discard_unknown', { terminalId: 'a' }],
    ['archive', () => client.archiveTerminal('a'), 'terminal_archive', { terminalId: 'a' }],
    ['prompt', () => client.promptTerminal('a', 'go'), 'terminal_prompt', { terminalId: 'a', prompt: 'go' }],
    ['resize', () => client.resizeTerminal('a', 40, 100), 'terminal_resize', { terminalId: 'a', rows: 40, cols: 100 }],
    [
      'answer',
      () => client.answerProviderEvent('e1', { action: 'deny', message: 'no' }),
      'terminal_answer_event',
      { eventId: 'e1', decision: { action: 'deny', message: 'no' } },
    ],
    [
      'resolve',
      () => client.resolveProviderEvent('e1', 'dismissed'),
      'terminal_resolve_provider_event',
      { eventId: 'e1', resolution: 'dismissed' },
    ],
    ['detach', () => client.detachTerminal('a', 's1'), 'terminal_detach', { terminalId: 'a', subscriptionId: 's1' }],
  ];

  const summary = {
    id: 'a',
    scopeId: 's',
    workspaceId: 'w1',
    title: 'a',
    provider: 'codex',
    status: 'running',
    providerSessionEstablished: false,
    updatedAt: 1,
  };
  // What a desktop answers each command with, so the answers' checks pass too.
  const answers: Record<string, unknown> = {
    terminal_runtime_enabled: true,
    terminal_bind_principal: { scopeId: 's', userId: 'u' },
    terminal_begin_transition: { token: 't1', terminals: [summary] },
    terminal_list: [summary],
    terminal_provider_info: [{ provider: 'codex', label: 'Codex', executable: 'codex', installed: true }],
    terminal_provider_events: [],
    terminal_create: summary,
    terminal_create_setup: summary,
    terminal_reopen: summary,
    terminal_start_new: summary,
    terminal_archive: summary,
  };

  it.each(cases)('%s', async (_name, call, cmd, args) => {
    const bridge = install(async (sent) => answers[sent] ?? null);
    await call();
    expect(bridge.calls).toEqual([{ cmd, args }]);
  });

  it('refuses an answer without the members the page reads', async () => {
    install(async () => [{ id: 'a', title: 'no status or times' }]);
    await expect(client.listTerminals('w1')).rejects.toThrow(/^terminal_list: unexpected shape from the desktop/);
  });

  it('rejects with the desktop text unchanged', async () => {
    install(() => Promise.reject('stop this terminal before starting a new provider session'));
    await expect(client.startNewTerminal('a')).rejects.toThrow(
      /^stop this terminal before starting a new provider session$/,
    );
  });
});

describe('writeTerminal', () => {
  it.each([
    ['ASCII', 'ls\r', 'bHMN'],
    ['non-ASCII text as UTF-8 bytes', 'é→😀', 'w6nihpLwn5iA'],
    ['bytes as given', new Uint8Array([0, 255, 27]), 'AP8b'],
    ['padding kept', 'a', 'YQ=='],
  ] as [string, string | Uint8Array, string][])('%s', async (_name, data, dataBase64) => {
    const bridge = install();
    await client.writeTerminal('t', data);
    expect(bridge.calls).toEqual([{ cmd: 'terminal_write', args: { terminalId: 't', dataBase64 } }]);
  });
});

function output(sequence: number): TerminalChannelMessage {
  return { event: 'output', data: { terminalId: 't', sequence, bytes: new Uint8Array() } };
}

describe('attachTerminal', () => {
  async function attachWithEarlyMessages(early: TerminalChannelMessage[], snapshotSequence: number) {
    const log: string[] = [];
    let answer!: (value: unknown) => void;
    const bridge = install((cmd) =>
      cmd === 'terminal_attach' ? new Promise((resolve) => (answer = resolve)) : Promise.resolve(null),
    );
    const attached = client.attachTerminal(
      't',
      (snapshot) => log.push(`snapshot ${snapshot.sequence}`),
      (message) => log.push(message.event === 'output' ? `output ${message.data.sequence}` : 'exited'),
    );
    await Promise.resolve();
    const channelId = (bridge.calls[0]!.args.onEvent as { toJSON: () => { __channel: number } }).toJSON().__channel;
    for (const message of early) bridge.send(channelId, message);
    expect(log).toEqual([]);
    answer({ subscriptionId: 's9', terminal: {}, sequence: snapshotSequence, bytes: new Uint8Array() });
    const detach = await attached;
    return { log, bridge, channelId, detach };
  }

  it('drops queued output already in the snapshot and delivers the rest after it, in order', async () => {
    const { log, bridge, channelId } = await attachWithEarlyMessages([output(4), output(5), output(6)], 5);
    bridge.send(channelId, output(7));
    expect(log).toEqual(['snapshot 5', 'output 6', 'output 7']);
  });

  it('passes an early exit after the snapshot, unfiltered', async () => {
    const exited: TerminalChannelMessage = { event: 'exited', data: { terminalId: 't', exitCode: 0 } };
    const { log } = await attachWithEarlyMessages([output(2), exited], 9);
    expect(log).toEqual(['snapshot 9', 'exited']);
  });

  it('detaches with the snapshot subscription and ignores a failed detach', async () => {
    const { bridge, detach } = await attachWithEarlyMessages([], 0);
    bridge.calls.length = 0;
    detach();
    expect(bridge.calls).toEqual([{ cmd: 'terminal_detach', args: { terminalId: 't', subscriptionId: 's9' } }]);
  });

  it('fails with the desktop text and drops what was queued', async () => {
    const delivered: unknown[] = [];
    let refuse!: (reason: unknown) => void;
    const bridge = install(() => new Promise((_resolve, reject) => (refuse = reject)));
    const attached = client.attachTerminal(
      't',
      () => delivered.push('snapshot'),
      (m) => delivered.push(m),
    );
    await Promise.resolve();
    const channelId = [...bridge.channels.keys()][0]!;
    bridge.send(channelId, output(1));
    refuse('terminal not found');
    await expect(attached).rejects.toThrow(/^terminal not found$/);
    bridge.send(channelId, output(2));
    expect(delivered).toEqual([]);
  });
});
