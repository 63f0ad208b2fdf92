// The script the desktop injects into every load of its page, before any of the page's own scripts run:
// it defines `window.__ZENTRAVO_IPC__` and the entry through which the desktop delivers replies, app
// events and channel messages. It is built on its own into one classic script (bridge.config.ts) and the
// desktop fills in the four @NAME@ markers for each start; nothing may be imported here at run time.
//
// The secrets stay in this closure. Page scripts reach only the frozen public object; the delivery entry
// answers only calls that carry the reply token, which appears nowhere but in the desktop's own snippets.
// Each load of the page runs the script afresh and draws a new page id, which every message and stream
// request carries and every reply and channel message names: numbers restart at 1 on each load, and a
// reply meant for the page before this one must never settle a call of this one.
// Everything the bridge calls later (JSON, postMessage, setTimeout) is captured before any page script
// runs, and the invoke key is joined into the message as text, so no patched prototype or toJSON ever
// sees it.
import type { NativeBridge } from '../lib/ipc';

interface MessageHandler {
  postMessage: (message: string) => void;
}

interface DesktopWindow {
  webkit?: { messageHandlers?: { zentravo?: MessageHandler } };
}

interface PendingCall {
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

interface Listener {
  event: string;
  handler: (payload: unknown) => void;
}

// A message arrives as its value, boxed so that a message of null still counts as arrived.
interface Arrived {
  value: unknown;
}

interface OpenChannel {
  handler: (message: unknown) => void;
  next: number;
  early: Record<number, Arrived>;
}

function install(): void {
  const host = window as DesktopWindow;
  const handlers = host.webkit && host.webkit.messageHandlers;
  const port = handlers && handlers.zentravo;
  if (!port || Object.prototype.hasOwnProperty.call(window, '__ZENTRAVO_IPC__')) return;
  const KEY = '@KEY@';
  const TOKEN = '@TOKEN@';
  const ENTRY = '@ENTRY@';
  const post = port.postMessage.bind(port);
  const stringify = JSON.stringify;
  const parse = JSON.parse as (text: string) => unknown;
  const defer = window.setTimeout.bind(window);
  const P = Promise;
  const freeze = Object.freeze;
  const define = Object.defineProperty;
  const load = window.fetch.bind(window);
  // Kept unbound and called through the captured `call`, so a page that patches either later is never
  // consulted.
  /* eslint-disable @typescript-eslint/unbound-method */
  const arrayBuffer = Response.prototype.arrayBuffer;
  const call = Function.prototype.call.bind(Function.prototype.call) as unknown as (
    method: (this: Response) => Promise<ArrayBuffer>,
    self: Response,
  ) => Promise<ArrayBuffer>;
  /* eslint-enable @typescript-eslint/unbound-method */
  const Bytes = Uint8Array;
  const View = DataView;
  const utf8 = new TextDecoder();
  const PAGE = (function () {
    const words = window.crypto.getRandomValues(new Uint32Array(4));
    let id = '';
    for (let i = 0; i < words.length; i++) id += ('0000000' + (words[i] as number).toString(16)).slice(-8);
    return id;
  })();
  const STREAM = '@STREAM@/' + PAGE;

  let nextCall = 1;
  const pending = Object.create(null) as Record<number, PendingCall>;
  let nextListener = 1;
  const listeners = Object.create(null) as Record<number, Listener>;
  let nextChannel = 1;
  const channels = Object.create(null) as Record<number, OpenChannel>;

  function report(error: unknown): void {
    defer(function () {
      throw error;
    }, 0);
  }
  function text(error: unknown): string {
    return error && typeof (error as { message?: unknown }).message === 'string'
      ? (error as { message: string }).message
      : String(error);
  }

  function invoke(cmd: unknown, args?: unknown): Promise<unknown> {
    return new P(function (resolve, reject) {
      if (typeof cmd !== 'string') {
        reject('the command name must be a string');
        return;
      }
      let body: string | undefined;
      try {
        body = stringify(args === undefined || args === null ? {} : args);
      } catch (error) {
        reject(text(error));
        return;
      }
      if (typeof body !== 'string' || body.charAt(0) !== '{') {
        reject('the arguments of ' + cmd + ' must be an object');
        return;
      }
      const id = nextCall++;
      pending[id] = { resolve: resolve, reject: reject };
      try {
        post(
          '{"id":' +
            id +
            ',"page":"' +
            PAGE +
            '","cmd":' +
            stringify(cmd) +
            ',"args":' +
            body +
            ',"key":"' +
            KEY +
            '"}',
        );
      } catch (error) {
        delete pending[id];
        reject(text(error));
      }
    });
  }

  function listen(event: unknown, handler: unknown): number {
    if (typeof event !== 'string' || typeof handler !== 'function') throw new TypeError('listen(event, handler)');
    const id = nextListener++;
    listeners[id] = { event: event, handler: handler as Listener['handler'] };
    return id;
  }
  function unlisten(id: number): void {
    delete listeners[id];
  }

  function channel(handler: unknown): number {
    if (typeof handler !== 'function') throw new TypeError('channel(handler)');
    const id = nextChannel++;
    channels[id] = {
      handler: handler as OpenChannel['handler'],
      next: 0,
      early: Object.create(null) as OpenChannel['early'],
    };
    return id;
  }
  function closeChannel(id: number): void {
    delete channels[id];
  }

  function reply(id: number, ok: unknown, json: string): void {
    const call = pending[id];
    if (!call) return;
    delete pending[id];
    let value: unknown;
    try {
      value = parse(json);
    } catch (error) {
      call.reject(text(error));
      return;
    }
    (ok ? call.resolve : call.reject)(value);
  }
  // A reply whose bytes came beside it: they reach the caller as the value's member "bytes".
  function replyWithBytes(id: number, json: string, bytes: Uint8Array): void {
    const entry = pending[id];
    if (!entry) return;
    delete pending[id];
    let value: unknown;
    try {
      value = parse(json);
    } catch (error) {
      entry.reject(text(error));
      return;
    }
    if (value && typeof value === 'object') (value as { bytes?: Uint8Array }).bytes = bytes;
    entry.resolve(value);
  }
  function emit(event: string, json: string): void {
    const payload = parse(json);
    for (const id in listeners) {
      const listener = listeners[id];
      if (listener && listener.event === event) {
        try {
          listener.handler(payload);
        } catch (error) {
          report(error);
        }
      }
    }
  }
  // Messages may overtake each other on the way; each waits until all before it were handed over.
  function message(id: number, index: number, value: unknown): void {
    const target = channels[id];
    if (!target || index < target.next) return;
    target.early[index] = { value: value };
    while (channels[id] === target && target.early[target.next] !== undefined) {
      const next = target.early[target.next] as Arrived;
      delete target.early[target.next];
      target.next++;
      try {
        target.handler(next.value);
      } catch (error) {
        report(error);
      }
    }
  }

  // Messages with bytes come in the body of a request the page keeps open: each as its channel and index
  // (little-endian doubles), the lengths of its JSON and its bytes (little-endian 32-bit), the JSON, the
  // bytes, which reach the handler as the message's data.bytes. Channel 0 carries replies with bytes, each
  // under its call's id.
  function unpack(buffer: ArrayBuffer): void {
    const view = new View(buffer);
    let at = 0;
    while (at + 24 <= buffer.byteLength) {
      const id = view.getFloat64(at, true);
      const index = view.getFloat64(at + 8, true);
      const jsonLength = view.getUint32(at + 16, true);
      const bytesLength = view.getUint32(at + 20, true);
      at += 24;
      if (at + jsonLength + bytesLength > buffer.byteLength) throw new Error('a message with bytes arrived cut short');
      const json = utf8.decode(new Bytes(buffer, at, jsonLength));
      at += jsonLength;
      const bytes = new Bytes(buffer, at, bytesLength);
      at += bytesLength;
      if (id === 0) {
        replyWithBytes(index, json, bytes);
        continue;
      }
      const value = parse(json) as { data?: unknown } | null;
      if (value && typeof value.data === 'object' && value.data !== null)
        (value.data as { bytes?: Uint8Array }).bytes = bytes;
      message(id, index, value);
    }
  }
  function pull(): void {
    load(STREAM, { cache: 'no-store' })
      .then(function (response) {
        if (!response.ok) throw new Error('the stream answered ' + response.status);
        return call(arrayBuffer, response);
      })
      .then(
        function (buffer) {
          pull();
          try {
            unpack(buffer);
          } catch (error) {
            report(error);
          }
        },
        function () {
          // A page being left cancels its request; a new one is asked for shortly, never in a tight loop.
          defer(pull, 200);
        },
      );
  }

  function deliver(token: unknown, kind: unknown, a: unknown, b: unknown, c: unknown, d: unknown): void {
    if (token !== TOKEN) return;
    if (kind === 'e') emit(a as string, b as string);
    else if (a !== PAGE) return;
    else if (kind === 'r') reply(b as number, c, d as string);
    else if (kind === 'c') message(b as number, c as number, d);
  }

  pull();

  const bridge = {
    invoke: freeze(invoke),
    listen: freeze(listen),
    unlisten: freeze(unlisten),
    channel: freeze(channel),
    closeChannel: freeze(closeChannel),
  } satisfies NativeBridge;
  define(window, ENTRY, { value: freeze(deliver), writable: false, configurable: false, enumerable: false });
  define(window, '__ZENTRAVO_IPC__', {
    value: freeze(bridge),
    writable: false,
    configurable: false,
    enumerable: false,
  });
}

install();
