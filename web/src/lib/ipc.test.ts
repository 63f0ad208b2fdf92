import { afterEach, describe, expect, it, vi } from 'vitest';
import { z } from 'zod';
import { FakeBridge } from '../test/fakeBridge';
import { Channel, IpcError, getBridge, invoke, isDesktop, listen, setBridge } from './ipc';

function install(answer: (cmd: string, args: Record<string, unknown>) => Promise<unknown> = async () => null) {
  const bridge = new FakeBridge(answer);
  setBridge(bridge);
  return bridge;
}

afterEach(() => {
  vi.restoreAllMocks();
});

describe('invoke', () => {
  it('hands the command and its arguments to the desktop and resolves with its answer', async () => {
    const bridge = install(async (cmd, args) => ({ echoed: cmd, args }));

    await expect(invoke('terminal_list', { workspaceId: 'w1' })).resolves.toEqual({
      echoed: 'terminal_list',
      args: { workspaceId: 'w1' },
    });
    await invoke('app_identity');

    expect(bridge.calls).toEqual([
      { cmd: 'terminal_list', args: { workspaceId: 'w1' } },
      { cmd: 'app_identity', args: {} },
    ]);
  });

  it('rejects with the desktop error text unchanged', async () => {
    install(async () => Promise.reject('Session not found: 42'));

    const failure = invoke('terminal_stop', { sessionId: '42' });

    await expect(failure).rejects.toBeInstanceOf(IpcError);
    await expect(failure).rejects.toThrow(/^Session not found: 42$/);
  });

  it.each([
    ['a matching answer', { count: 3 }, { ok: { count: 3 } }],
    ['a missing field', {}, { err: /^counter: unexpected shape from the desktop/ }],
    ['a wrong type', { count: '3' }, { err: /count/ }],
  ])('checks the answer against a schema: %s', async (_, answer, expected) => {
    install(async () => answer);
    const result = invoke('counter', {}, z.object({ count: z.number() }));

    if ('ok' in expected) await expect(result).resolves.toEqual(expected.ok);
    else await expect(result).rejects.toThrow(expected.err);
  });
});

describe('listen', () => {
  it('delivers payloads of its own event until unsubscribed', async () => {
    const bridge = install();
    const seen: unknown[] = [];

    const stop = await listen('device-link-state', (payload) => seen.push(payload));
    bridge.emit('device-link-state', 'connecting');
    bridge.emit('other-event', 'ignored');
    bridge.emit('device-link-state', 'connected');
    stop();
    stop();
    bridge.emit('device-link-state', 'offline');

    expect(seen).toEqual(['connecting', 'connected']);
    expect(bridge.listeners.size).toBe(0);
  });

  it('reports a payload that fails its schema and keeps listening', async () => {
    const bridge = install();
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: number[] = [];

    await listen('progress', (n) => seen.push(n), z.number());
    bridge.emit('progress', 'half');
    bridge.emit('progress', 50);

    expect(seen).toEqual([50]);
    expect(errors).toHaveBeenCalledWith(expect.stringMatching(/^\[ipc\] event progress: unexpected shape/));
  });
});

describe('Channel', () => {
  it('travels as {"__channel": id} inside command arguments', async () => {
    const bridge = install();
    const channel = new Channel(() => {});

    await invoke('terminal_attach', { onOutput: channel });

    expect(JSON.stringify(bridge.calls[0]?.args)).toBe(`{"onOutput":{"__channel":${channel.id}}}`);
    expect(bridge.channels.has(channel.id)).toBe(true);
  });

  it('hands messages over in the order they were sent and none after close', () => {
    const bridge = install();
    const seen: unknown[] = [];
    const channel = new Channel<string>((message) => seen.push(message));

    for (const message of ['a', 'b', 'c']) bridge.send(channel.id, message);
    channel.close();
    bridge.send(channel.id, 'late');

    expect(seen).toEqual(['a', 'b', 'c']);
    expect(bridge.closedChannels).toEqual(new Set([channel.id]));
  });

  it('drops a message that fails its schema', () => {
    const bridge = install();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: unknown[] = [];
    const channel = new Channel((m) => seen.push(m), z.object({ chunk: z.string() }));

    bridge.send(channel.id, { chunk: 1 });
    bridge.send(channel.id, { chunk: 'ok' });

    expect(seen).toEqual([{ chunk: 'ok' }]);
  });
});

describe('without the desktop', () => {
  it('says so, and every call fails with a clear message', async () => {
    expect(isDesktop()).toBe(false);
    expect(getBridge()).toBeNull();

    const message = /not running inside Zentravo/;
    await expect(invoke('app_identity')).rejects.toThrow(message);
    await expect(listen('any', () => {})).rejects.toThrow(message);
    expect(() => new Channel(() => {})).toThrow(message);
  });

  it('finds the bridge the desktop injects on window, and a set bridge takes its place', async () => {
    window.__ZENTRAVO_IPC__ = new FakeBridge(async () => 'injected');
    expect(isDesktop()).toBe(true);
    await expect(invoke('who')).resolves.toBe('injected');

    install(async () => 'fake');
    await expect(invoke('who')).resolves.toBe('fake');

    setBridge(null);
    await expect(invoke('who')).resolves.toBe('injected');
  });
});
