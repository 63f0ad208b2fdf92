// The page bridge as the desktop injects it: the script the build makes from bridgeScript.ts, its markers
// filled in, run in a fresh script context per page whose window has a fake message handler, fetch and
// timers, as a bare JavaScript engine would have them.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createContext, runInContext, type Context } from 'node:vm';
import { beforeAll, describe, expect, it } from 'vitest';
import type { NativeBridge } from '../lib/ipc';

const KEY = '00112233445566778899aabbccddeeff';
const TOKEN = 'ffeeddccbbaa99887766554433221100';
const ENTRY = '__zentravo_0123456789abcdef';
const STREAM = 'zentravo://localhost/__stream/abcdefabcdefabcdefabcdefabcdefab';
// The page id the fake crypto below draws.
const PAGE = '00000001000000ff0000abcd12345678';

let template = '';

beforeAll(() => {
  // Built as the desktop's build builds it, in a process of its own: the bundler refuses to run inside
  // the test's browser-like environment.
  const web = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
  const out = mkdtempSync(join(tmpdir(), 'zentravo-bridge-'));
  try {
    const env = { ...process.env };
    delete env.NODE_ENV;
    delete env.VITEST;
    execFileSync('npm', ['run', '--silent', 'build:bridge', '--', '--outDir', out, '--emptyOutDir'], {
      cwd: web,
      env,
      stdio: ['ignore', 'ignore', 'inherit'],
    });
    template = readFileSync(join(out, 'bridge.js'), 'utf8');
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
}, 60_000);

type Deliver = (token: unknown, kind: unknown, a: unknown, b: unknown, c: unknown, d: unknown) => void;

interface Fetch {
  url: string;
  options: unknown;
  answer: (response: FakeResponse) => void;
  fail: (error: unknown) => void;
}

class FakeResponse {
  constructor(
    readonly ok: boolean,
    readonly status: number,
    readonly body: ArrayBuffer,
  ) {}

  arrayBuffer(): Promise<ArrayBuffer> {
    return Promise.resolve(this.body);
  }
}

interface Page {
  context: Context;
  posted: string[];
  timers: { run: () => void; ms: number }[];
  fetches: Fetch[];
  ipc: () => NativeBridge;
  deliver: Deliver;
  /** Runs `code` as a page script would, in the page's own context. */
  run: (code: string) => unknown;
}

interface PageOptions {
  handler?: boolean;
  post?: (message: string) => void;
}

function script(): string {
  return template
    .replaceAll('@KEY@', KEY)
    .replaceAll('@TOKEN@', TOKEN)
    .replaceAll('@ENTRY@', ENTRY)
    .replaceAll('@STREAM@', STREAM);
}

function loadPage({ handler = true, post }: PageOptions = {}): Page {
  const posted: string[] = [];
  const timers: Page['timers'] = [];
  const fetches: Fetch[] = [];
  const window: Record<string, unknown> = {
    setTimeout: (run: () => void, ms: number) => timers.push({ run, ms }),
    fetch: (url: string, options: unknown) =>
      new Promise((answer, fail) => fetches.push({ url, options, answer, fail })),
    crypto: {
      getRandomValues: (words: Uint32Array) => {
        words.set([1, 255, 0xabcd, 0x12345678]);
        return words;
      },
    },
    Response: FakeResponse,
    TextDecoder,
  };
  if (handler) {
    window.webkit = { messageHandlers: { zentravo: { postMessage: post ?? ((m: string) => posted.push(m)) } } };
  }
  window.window = window;
  const context = createContext(window);
  const run = (code: string) => runInContext(code, context) as unknown;
  run(script());
  return {
    context,
    posted,
    timers,
    fetches,
    ipc: () => window.__ZENTRAVO_IPC__ as NativeBridge,
    deliver: (...args) => (window[ENTRY] as Deliver)(...args),
    run,
  };
}

/** Lets every settled promise's reactions run, in both the test's and the page's context. */
function settle(): Promise<void> {
  return new Promise((done) => setTimeout(done, 0));
}

/** Records how a promise settled, so a test can tell a pending call from a settled one. */
function outcome(promise: Promise<unknown>): { state: string; value?: unknown } {
  const seen: { state: string; value?: unknown } = { state: 'pending' };
  promise.then(
    (value) => Object.assign(seen, { state: 'ok', value }),
    (value: unknown) => Object.assign(seen, { state: 'err', value }),
  );
  return seen;
}

/** A body of the page's stream: each message as its channel and index, the lengths, the JSON, the bytes. */
function streamBody(messages: { channel: number; index: number; json: string; bytes: number[] }[]): ArrayBuffer {
  const parts = messages.map(({ channel, index, json, bytes }) => {
    const text = new TextEncoder().encode(json);
    const part = new Uint8Array(24 + text.length + bytes.length);
    const view = new DataView(part.buffer);
    view.setFloat64(0, channel, true);
    view.setFloat64(8, index, true);
    view.setUint32(16, text.length, true);
    view.setUint32(20, bytes.length, true);
    part.set(text, 24);
    part.set(bytes, 24 + text.length);
    return part;
  });
  const body = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  let at = 0;
  for (const part of parts) {
    body.set(part, at);
    at += part.length;
  }
  return body.buffer;
}

/** A value made in the page's context, as plain data. */
function plain(value: unknown): unknown {
  return JSON.parse(
    JSON.stringify(value, (_, v: unknown) => (ArrayBuffer.isView(v) ? Array.from(v as Uint8Array) : v)),
  ) as unknown;
}

describe('calls', () => {
  it('post one text per call with the key last and settle from the reply that names the call', async () => {
    const page = loadPage();
    const echo = outcome(page.ipc().invoke('echo', { text: 'a "quoted" \u2028 line </script>' }));
    const fail = outcome(page.ipc().invoke('fail', undefined as unknown as Record<string, unknown>));
    const none = outcome(page.ipc().invoke('none', null as unknown as Record<string, unknown>));

    expect(page.posted).toEqual([
      `{"id":1,"page":"${PAGE}","cmd":"echo","args":{"text":"a \\"quoted\\" \u2028 line </script>"},"key":"${KEY}"}`,
      `{"id":2,"page":"${PAGE}","cmd":"fail","args":{},"key":"${KEY}"}`,
      `{"id":3,"page":"${PAGE}","cmd":"none","args":{},"key":"${KEY}"}`,
    ]);
    page.deliver(TOKEN, 'r', PAGE, 2, false, '"it failed"');
    page.deliver(TOKEN, 'r', PAGE, 1, true, '{"n":1}');
    page.deliver(TOKEN, 'r', PAGE, 3, true, 'not json');
    await settle();
    expect(plain(echo)).toEqual({ state: 'ok', value: { n: 1 } });
    expect(fail).toEqual({ state: 'err', value: 'it failed' });
    expect(none.state).toBe('err');
    expect(none.value).toMatch(/JSON/);
  });

  const refusals: { name: string; cmd: unknown; args: unknown; error: RegExp; post?: () => void }[] = [
    { name: 'a command name that is not text', cmd: 7, args: {}, error: /^the command name must be a string$/ },
    { name: 'arguments that are a list', cmd: 'c', args: [1], error: /^the arguments of c must be an object$/ },
    { name: 'arguments that are text', cmd: 'c', args: 'x', error: /^the arguments of c must be an object$/ },
    { name: 'arguments that are a function', cmd: 'c', args: () => 1, error: /^the arguments of c must be an object$/ },
    { name: 'arguments that refer to themselves', cmd: 'c', args: circular(), error: /circular/i },
    { name: 'arguments whose toJSON throws', cmd: 'c', args: { toJSON: throwing }, error: /^no JSON$/ },
    {
      name: 'a handler that throws',
      cmd: 'c',
      args: {},
      error: /^the handler is gone$/,
      post: () => {
        throw new Error('the handler is gone');
      },
    },
  ];

  it.each(refusals)('are refused before they reach the desktop: $name', async ({ cmd, args, error, post }) => {
    const sent: string[] = [];
    const page = loadPage({ post: post ?? ((m) => sent.push(m)) });
    const call = outcome(page.ipc().invoke(cmd as string, args as Record<string, unknown>));
    await settle();
    expect(call.state).toBe('err');
    expect(call.value).toMatch(error);
    expect(sent).toEqual([]);
  });

  const forgeries: { name: string; deliver: (page: Page) => void }[] = [
    { name: 'without the reply token', deliver: (p) => p.deliver('guess', 'r', PAGE, 1, true, '"forged"') },
    { name: 'naming another page', deliver: (p) => p.deliver(TOKEN, 'r', '0'.repeat(32), 1, true, '"forged"') },
    { name: 'of an unknown kind', deliver: (p) => p.deliver(TOKEN, 'x', PAGE, 1, true, '"forged"') },
    { name: 'naming another call', deliver: (p) => p.deliver(TOKEN, 'r', PAGE, 2, true, '"forged"') },
    {
      name: 'as bytes for another call',
      deliver: (p) => answerStream(p, [{ channel: 0, index: 2, json: '"forged"', bytes: [] }]),
    },
  ];

  it.each(forgeries)('settle only from the genuine reply, not one $name', async ({ deliver }) => {
    const page = loadPage();
    const call = outcome(page.ipc().invoke('later', {}));
    deliver(page);
    await settle();
    expect(call.state).toBe('pending');
    page.deliver(TOKEN, 'r', PAGE, 1, true, '"genuine"');
    page.deliver(TOKEN, 'r', PAGE, 1, true, '"second"');
    await settle();
    expect(call).toEqual({ state: 'ok', value: 'genuine' });
  });
});

function circular(): unknown {
  const value: Record<string, unknown> = {};
  value.self = value;
  return value;
}

function throwing(): never {
  throw new Error('no JSON');
}

function answerStream(page: Page, messages: Parameters<typeof streamBody>[0]): void {
  page.fetches.shift()?.answer(new FakeResponse(true, 200, streamBody(messages)));
}

describe('events', () => {
  it('reach every listener of their name, whichever page they name, until it stops listening', () => {
    const page = loadPage();
    const heard: unknown[][] = [];
    const first = page.ipc().listen('deep-link://new-url', (p) => {
      heard.push(['first', plain(p)]);
      throw new Error('a listener failed');
    });
    page.ipc().listen('deep-link://new-url', (p) => heard.push(['second', plain(p)]));
    page.ipc().listen('other', (p) => heard.push(['other', plain(p)]));

    page.deliver(TOKEN, 'e', 'deep-link://new-url', '["zentravo-desktop-beta://x"]', undefined, undefined);
    page.ipc().unlisten(first);
    page.deliver(TOKEN, 'e', 'deep-link://new-url', '"again"', undefined, undefined);
    page.deliver('guess', 'e', 'other', '"forged"', undefined, undefined);

    expect(heard).toEqual([
      ['first', ['zentravo-desktop-beta://x']],
      ['second', ['zentravo-desktop-beta://x']],
      ['second', 'again'],
    ]);
    // The listener's failure is reported on its own, after the others have heard the event.
    const report = page.timers.find((t) => t.ms === 0);
    expect(() => report?.run()).toThrow('a listener failed');
    expect(() => page.ipc().listen('x', 'not a function' as unknown as () => void)).toThrow('listen(event, handler)');
    expect(() => page.ipc().channel(undefined as unknown as () => void)).toThrow('channel(handler)');
  });
});

describe('channels', () => {
  it('hand messages over in index order once each, whatever order they arrive in, until closed', () => {
    const page = loadPage();
    const got: unknown[] = [];
    const id = page.ipc().channel((m) => got.push(plain(m)));
    const other = page.ipc().channel((m) => got.push(['other', plain(m)]));
    expect([id, other]).toEqual([1, 2]);

    for (const index of [2, 0, 0, 3, 1, 1]) page.deliver(TOKEN, 'c', PAGE, id, index, { i: index });
    page.deliver(TOKEN, 'c', PAGE, id, 4, null);
    page.deliver(TOKEN, 'c', '0'.repeat(32), id, 5, { i: 'from the page before' });
    page.deliver(TOKEN, 'c', PAGE, other, 0, 'neighbour');
    page.ipc().closeChannel(id);
    page.deliver(TOKEN, 'c', PAGE, id, 5, { i: 5 });

    expect(got).toEqual([{ i: 0 }, { i: 1 }, { i: 2 }, { i: 3 }, null, ['other', 'neighbour']]);
  });

  it('stop at once when a handler closes its own channel', () => {
    const page = loadPage();
    const got: unknown[] = [];
    const id = page.ipc().channel((m) => {
      got.push(m);
      page.ipc().closeChannel(id);
    });
    page.deliver(TOKEN, 'c', PAGE, id, 1, 'second');
    page.deliver(TOKEN, 'c', PAGE, id, 0, 'first');
    expect(got).toEqual(['first']);
  });
});

describe('the stream of messages with bytes', () => {
  it('names the page, hands bytes to channels and callers, and asks again at once', async () => {
    const page = loadPage();
    expect(page.fetches.map((f) => [f.url, f.options])).toEqual([[`${STREAM}/${PAGE}`, { cache: 'no-store' }]]);
    const got: unknown[] = [];
    const id = page.ipc().channel((m) => got.push(plain(m)));
    const call = outcome(page.ipc().invoke('with_bytes', {}));

    const body = streamBody([
      { channel: id, index: 1, json: '{"event":"exited","data":{}}', bytes: [1] },
      { channel: id, index: 0, json: '{"event":"output","data":{"sequence":1}}', bytes: [104, 105, 255] },
      { channel: 0, index: 1, json: '{"sequence":4}', bytes: [0, 7] },
    ]);
    // A message cut short after whole ones is reported, and the whole ones still arrive.
    const last = streamBody([{ channel: id, index: 2, json: '{"event":"output","data":{}}', bytes: [1, 2] }]);
    const cut = new Uint8Array(body.byteLength + last.byteLength - 1);
    cut.set(new Uint8Array(body));
    cut.set(new Uint8Array(last, 0, last.byteLength - 1), body.byteLength);
    page.fetches.shift()?.answer(new FakeResponse(true, 200, cut.buffer));
    await settle();

    expect(got).toEqual([
      { event: 'output', data: { sequence: 1, bytes: [104, 105, 255] } },
      { event: 'exited', data: { bytes: [1] } },
    ]);
    expect(plain(call)).toEqual({ state: 'ok', value: { sequence: 4, bytes: [0, 7] } });
    expect(page.fetches.map((f) => f.url)).toEqual([`${STREAM}/${PAGE}`]);
    expect(() => page.timers.find((t) => t.ms === 0)?.run()).toThrow('a message with bytes arrived cut short');
  });

  it.each([
    ['a refused request', (f: Fetch) => f.fail(new TypeError('Load cancelled'))],
    ['an error status', (f: Fetch) => f.answer(new FakeResponse(false, 404, new ArrayBuffer(0)))],
  ])('asks again only after a pause when it meets %s', async (_, end) => {
    const page = loadPage();
    end(page.fetches.shift() as Fetch);
    await settle();
    expect(page.fetches).toEqual([]);
    const retry = page.timers.find((t) => t.ms === 200);
    retry?.run();
    expect(page.fetches.map((f) => f.url)).toEqual([`${STREAM}/${PAGE}`]);
  });
});

describe('what page scripts can reach', () => {
  it('is a frozen bridge and entry that can be neither replaced nor redefined', () => {
    const page = loadPage();
    const bridge = page.ipc();
    page.run(`
      window.__ZENTRAVO_IPC__ = null;
      try { Object.defineProperty(window, '__ZENTRAVO_IPC__', { value: null }); } catch (e) {}
      try { window.__ZENTRAVO_IPC__.invoke = null; } catch (e) {}
      try { delete window['${ENTRY}']; } catch (e) {}
    `);
    expect(page.ipc()).toBe(bridge);
    for (const name of ['__ZENTRAVO_IPC__', ENTRY]) {
      const held = Object.getOwnPropertyDescriptor(page.context, name);
      expect(held).toMatchObject({ writable: false, configurable: false, enumerable: false });
      expect(Object.isFrozen(held?.value)).toBe(true);
    }
    for (const method of Object.values(bridge)) expect(Object.isFrozen(method)).toBe(true);
    expect(Object.keys(bridge)).toEqual(['invoke', 'listen', 'unlisten', 'channel', 'closeChannel']);
  });

  it('leaves the first bridge in place when the script runs again, and makes none without the handler', () => {
    const page = loadPage();
    const bridge = page.ipc();
    page.run(script());
    expect(page.ipc()).toBe(bridge);
    expect(page.fetches).toHaveLength(1);

    const outside = loadPage({ handler: false });
    expect(outside.ipc()).toBeUndefined();
    expect(outside.fetches).toEqual([]);
  });

  it('cannot see the key or steer the bridge by patching what it uses', async () => {
    const page = loadPage();
    page.run(`
      var seen = [];
      function spy(name) { return function () { seen.push([name, Array.from(arguments)]); }; }
      JSON.stringify = spy('stringify');
      JSON.parse = spy('parse');
      window.setTimeout = spy('setTimeout');
      window.fetch = spy('fetch');
      window.webkit.messageHandlers.zentravo.postMessage = spy('postMessage');
      Response.prototype.arrayBuffer = spy('arrayBuffer');
      Function.prototype.call = spy('call');
      Object.defineProperty(Object.prototype, 'toJSON', {
        configurable: true,
        value: function () { seen.push(['toJSON', this]); return this; },
      });
    `);
    // Arguments made by the page itself, whose prototype carries the page's toJSON.
    const call = outcome(page.run("window.__ZENTRAVO_IPC__.invoke('echo', { n: 1 })") as Promise<unknown>);
    page.deliver(TOKEN, 'r', PAGE, 1, true, '{"n":1}');
    answerStream(page, []);
    await settle();
    page.run('delete Object.prototype.toJSON');

    expect(page.posted).toHaveLength(1);
    expect(page.posted[0]?.endsWith(`,"key":"${KEY}"}`)).toBe(true);
    expect(plain(call)).toEqual({ state: 'ok', value: { n: 1 } });
    // Only the arguments' own toJSON ran, and nothing the page put in place saw the key.
    const seen = page.run('seen') as unknown[][];
    expect(seen.map(([name]) => name)).toEqual(['toJSON']);
    expect(JSON.stringify(plain(seen))).not.toContain(KEY);
  });
});
