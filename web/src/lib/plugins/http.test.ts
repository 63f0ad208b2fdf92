import { afterEach, describe, expect, it } from 'vitest';
import { FakeBridge } from '../../test/fakeBridge';
import { setBridge } from '../ipc';
import { fetch } from './http';

type Answer = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

function install(answer: Answer) {
  const bridge = new FakeBridge(answer);
  setBridge(bridge);
  return bridge;
}

// A desktop that accepts the request as resource 7 and answers it with `head` and `body`.
function answering(head: object, body = ''): Answer {
  return async (cmd) => {
    if (cmd === 'plugin:http|fetch') return 7;
    if (cmd === 'plugin:http|fetch_send') return head;
    if (cmd === 'plugin:http|fetch_read_body') return btoa(body);
    return null;
  };
}

const ok = { status: 200, statusText: 'OK', url: 'http://127.0.0.1:9/x', headers: [['content-type', 'text/plain']] };

afterEach(() => setBridge(null));

describe('fetch through the desktop', () => {
  it('sends method, headers and body, and resolves with a standard response', async () => {
    const bridge = install(answering(ok, 'hello'));

    const response = await fetch('http://127.0.0.1:9/x', {
      method: 'POST',
      headers: { 'X-Test': 'a' },
      body: 'ping',
    });

    expect(response).toBeInstanceOf(Response);
    expect([response.status, response.url, response.headers.get('content-type')]).toEqual([
      200,
      'http://127.0.0.1:9/x',
      'text/plain',
    ]);
    await expect(response.text()).resolves.toBe('hello');
    const request = bridge.calls[0]!.args.request as { method: string; headers: string[][]; body: string };
    expect(request.method).toBe('POST');
    expect(request.headers).toContainEqual(['x-test', 'a']);
    expect(atob(request.body)).toBe('ping');
    expect(bridge.calls.map((c) => c.cmd)).toEqual([
      'plugin:http|fetch',
      'plugin:http|fetch_send',
      'plugin:http|fetch_read_body',
    ]);
  });

  it('builds a bodiless response for a status that has no body', async () => {
    install(answering({ ...ok, status: 204, statusText: 'No Content' }));
    const response = await fetch('http://127.0.0.1:9/x');
    expect(response.status).toBe(204);
    await expect(response.text()).resolves.toBe('');
  });

  it.each([
    ['a refused address', 'plugin:http|fetch', 'url not allowed on the configured scope: https://example.org/'],
    ['a transport failure', 'plugin:http|fetch_send', 'Could not connect to server'],
    ['a broken body', 'plugin:http|fetch_read_body', 'the connection was reset'],
  ])('rejects %s with a TypeError that keeps the desktop text', async (_, failing, text) => {
    install(async (cmd) => (cmd === failing ? Promise.reject(text) : answering(ok)(cmd, {})));

    const result = fetch('https://example.org/');

    await expect(result).rejects.toBeInstanceOf(TypeError);
    await expect(result).rejects.toThrow(`Failed to fetch: ${text}`);
  });

  it('rejects at once with an AbortError for a signal aborted before the call', async () => {
    const bridge = install(answering(ok));
    const controller = new AbortController();
    controller.abort();

    await expect(fetch('http://127.0.0.1:9/', { signal: controller.signal })).rejects.toMatchObject({
      name: 'AbortError',
    });
    expect(bridge.calls).toEqual([]);
  });

  it.each([
    ['while waiting for the head', 'plugin:http|fetch_send', 'plugin:http|fetch_cancel'],
    ['while reading the body', 'plugin:http|fetch_read_body', 'plugin:http|fetch_cancel_body'],
  ])('cancels the request natively when aborted %s', async (_, hanging, cancel) => {
    let reached!: () => void;
    const waiting = new Promise<void>((resolve) => (reached = resolve));
    const bridge = install(async (cmd, args) => {
      if (cmd === hanging) {
        reached();
        return new Promise(() => {});
      }
      return answering(ok)(cmd, args);
    });
    const controller = new AbortController();

    const result = fetch('http://127.0.0.1:9/', { signal: controller.signal });
    await waiting;
    controller.abort();

    await expect(result).rejects.toMatchObject({ name: 'AbortError' });
    expect(bridge.calls.at(-1)).toEqual({ cmd: cancel, args: { rid: 7 } });
  });
});
