// A stand-in for the desktop's native bridge, injected before any page script runs. Commands are answered
// from a script, the desktop's store files are kept in memory, and the test can push app events.
import type { Page } from 'playwright-core';

/** One answer: a result, an error text, or no answer ever (to hold the page in its waiting state). */
export type Reply = { ok: unknown; delayMs?: number } | { err: string; delayMs?: number } | { hang: true };

/** A backend's answer to one request made through the desktop's HTTP service; the body is sent as JSON. */
export type HttpReply = { status: number; body: unknown; delayMs?: number } | { hang: true };

export interface BridgeScript {
  /** Answers by command name; a list gives successive answers, its last one repeating. */
  answers?: Record<string, Reply | Reply[]>;
  /** Initial contents of the desktop's store files, by file name. */
  stores?: Record<string, Record<string, unknown>>;
  /** The links the app was opened with. */
  openedWith?: string[] | null;
  /**
   * Backend answers by "METHOD /path?query", for requests the page sends through the desktop's HTTP
   * service; a list gives successive answers, its last one repeating. Used only when the HTTP commands
   * themselves are not scripted in `answers`.
   */
  http?: Record<string, HttpReply | HttpReply[]>;
  /**
   * Keeps the desktop's terminal owner as the desktop does: bound by a binding, gone after a clear or a
   * finalized transition, and every other terminal command refused while nobody is bound or a transition
   * is reserved. The scripted answers still decide what each command returns.
   */
  nativePrincipal?: boolean;
}

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown>;
}

export const BETA_IDENTITY = {
  identifier: 'com.zentravo.desktop.beta',
  productName: 'Zentravo Beta',
  version: '0.1.0-build.103',
};

/** The device link as a fresh desktop reports it: remote control on, nobody bound. */
export const SIGNED_OUT_LINK_STATUS = {
  enabled: true,
  state: 'signedOut',
  installationId: '5c1f1e0e-7a53-4bb4-9d43-0d6f2b0a9c11',
  deviceId: null,
  deviceName: 'pagetest (Zentravo Beta)',
  apiBaseUrl: null,
  userId: null,
  platform: 'linux',
  appLine: 'beta',
  appVersion: BETA_IDENTITY.version,
  terminals: false,
  lastError: null,
  connectedAt: null,
  lastHeartbeatAt: null,
  nextAttemptAt: null,
  attempt: 0,
};

// Runs inside the page, so it may use nothing from this module's scope.
function install(
  script: Required<BridgeScript> & { identity: typeof BETA_IDENTITY; linkStatus: typeof SIGNED_OUT_LINK_STATUS },
): void {
  const principal = { bound: false, reserved: false };
  // The desktop's own texts for a terminal command it refuses.
  const PAUSED = 'terminal access is paused during the account transition';
  const IN_PROGRESS = 'a confirmed terminal transition is already in progress';
  const OWN_COMMANDS = new Set(['terminal_runtime_enabled', 'terminal_bind_principal', 'terminal_clear_principal']);
  // Before a scripted answer: what the desktop refuses in its current state.
  const refusal = (cmd: string): string | null => {
    if (!script.nativePrincipal || !cmd.startsWith('terminal_')) return null;
    if (cmd === 'terminal_bind_principal' || cmd === 'terminal_clear_principal') {
      return principal.reserved ? IN_PROGRESS : null;
    }
    if (OWN_COMMANDS.has(cmd) || cmd.endsWith('_transition')) return null;
    return principal.reserved || !principal.bound ? PAUSED : null;
  };
  // After an answer: how the command changed the desktop's terminal owner.
  const follow = (cmd: string) => {
    if (!script.nativePrincipal) return;
    if (cmd === 'terminal_bind_principal') principal.bound = true;
    if (cmd === 'terminal_clear_principal') principal.bound = false;
    if (cmd === 'terminal_begin_transition') principal.reserved = true;
    if (cmd === 'terminal_cancel_transition') principal.reserved = false;
    if (cmd === 'terminal_finalize_transition') Object.assign(principal, { reserved: false, bound: false });
  };
  type Routed = { status: number; body: unknown; delayMs?: number; hang?: boolean };
  const routes: Record<string, Routed[]> = {};
  const setRoute = (key: string, reply: unknown) => {
    routes[key] = (Array.isArray(reply) ? [...(reply as unknown[])] : [reply]) as Routed[];
  };
  for (const [key, reply] of Object.entries(script.http)) setRoute(key, reply);
  const inFlight = new Map<number, Routed>();
  type Handler = (value: unknown) => void;
  const calls: { cmd: string; args: unknown }[] = [];
  // Commands and subscriptions in the order the page made them, for tests of what comes first.
  const journal: string[] = [];
  const listeners = new Map<number, { event: string; handler: Handler }>();
  const channels = new Map<number, Handler>();
  const answers: Record<string, unknown[]> = {};
  const stores = new Map<string, Map<string, unknown>>();
  const rids = new Map<number, string>();
  let nextId = 1;

  const setAnswer = (cmd: string, reply: unknown) => {
    answers[cmd] = Array.isArray(reply) ? [...(reply as unknown[])] : [reply];
  };
  for (const [cmd, reply] of Object.entries(script.answers)) setAnswer(cmd, reply);
  for (const [file, contents] of Object.entries(script.stores)) stores.set(file, new Map(Object.entries(contents)));

  const clone = (value: unknown): unknown => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  // The store plug-in as the desktop offers it: one store per file name, values kept as JSON.
  const storeCommand = (op: string, args: Record<string, unknown>): unknown => {
    if (op === 'load') {
      const file = String(args.path);
      if (!stores.has(file)) stores.set(file, new Map());
      const existing = [...rids].find(([, name]) => name === file);
      if (existing) return existing[0];
      const rid = nextId++;
      rids.set(rid, file);
      return rid;
    }
    const file = rids.get(Number(args.rid));
    const store = file === undefined ? undefined : stores.get(file);
    if (!store) throw 'resource id not found';
    const key = String(args.key);
    switch (op) {
      case 'get':
        return store.has(key) ? { exists: true, value: clone(store.get(key)) } : { exists: false };
      case 'set':
        store.set(key, clone(args.value));
        return null;
      case 'delete':
        return store.delete(key);
      case 'has':
        return store.has(key);
      case 'keys':
        return [...store.keys()];
      default:
        return null;
    }
  };

  // The desktop's HTTP service answering from the routes: fetch names the request, send gives the head
  // after any delay, read_body the JSON body as Base64.
  const httpCommand = async (op: string, args: Record<string, unknown>): Promise<unknown> => {
    if (op === 'fetch') {
      const request = args.request as { method: string; url: string };
      const url = new URL(request.url);
      const key = `${request.method} ${url.pathname}${url.search}`;
      const queue = routes[key];
      if (!queue || queue.length === 0) throw `no scripted answer for ${key}`;
      const rid = nextId++;
      inFlight.set(rid, (queue.length > 1 ? queue.shift() : queue[0]) as Routed);
      return rid;
    }
    const routed = inFlight.get(Number(args.rid));
    if (!routed) throw 'resource id not found';
    if (op === 'fetch_send') {
      if (routed.hang) return new Promise(() => {});
      if (routed.delayMs) await new Promise((resolve) => setTimeout(resolve, routed.delayMs));
      return { status: routed.status, statusText: '', url: '', headers: [['content-type', 'application/json']] };
    }
    if (op === 'fetch_read_body') {
      inFlight.delete(Number(args.rid));
      const text = JSON.stringify(routed.body);
      return btoa(String.fromCharCode(...new TextEncoder().encode(text)));
    }
    return null;
  };

  const base64Bytes = (base64: string): Uint8Array => {
    const binary = atob(base64);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
    return bytes;
  };
  // A reply's `outputBase64` arrives as the bytes the native bridge hands over beside a reply, in `bytes`.
  const withBytes = (value: unknown): unknown => {
    const object = value as Record<string, unknown> | null;
    if (object && typeof object === 'object' && typeof object.outputBase64 === 'string') {
      object.bytes = base64Bytes(object.outputBase64);
      delete object.outputBase64;
    }
    return value;
  };

  const answer = async (cmd: string, args: Record<string, unknown>): Promise<unknown> => {
    const queue = answers[cmd];
    if (queue && queue.length > 0) {
      const reply = (queue.length > 1 ? queue.shift() : queue[0]) as {
        ok?: unknown;
        err?: string;
        hang?: boolean;
        delayMs?: number;
      };
      if (reply.hang) return new Promise(() => {});
      if (reply.delayMs) await new Promise((resolve) => setTimeout(resolve, reply.delayMs));
      if (reply.err !== undefined) throw reply.err;
      return withBytes(clone(reply.ok));
    }
    if (cmd === 'app_identity') return clone(script.identity);
    if (cmd === 'device_link_status') return clone(script.linkStatus);
    // Closing the link before a sign-out or an environment switch; nobody is bound in a fresh desktop.
    if (cmd === 'device_link_clear_principal') return clone(script.linkStatus);
    // A desktop whose terminal feature is off, unless a test scripts otherwise.
    if (cmd === 'terminal_runtime_enabled') return false;
    if (cmd === 'plugin:deep-link|get_current') return clone(script.openedWith);
    // A desktop whose channel offers nothing newer than what runs.
    if (cmd === 'check_channel_update') return null;
    if (cmd.startsWith('plugin:store|')) return storeCommand(cmd.slice('plugin:store|'.length), args);
    if (cmd.startsWith('plugin:http|')) return httpCommand(cmd.slice('plugin:http|'.length), args);
    throw `Command ${cmd} not found`;
  };

  const bridge = {
    invoke(cmd: string, args: Record<string, unknown>) {
      calls.push({ cmd, args: clone(args) });
      journal.push(`invoke ${cmd}`);
      const refused = refusal(cmd);
      if (refused !== null) return Promise.reject(refused);
      return answer(cmd, args).then((value) => {
        follow(cmd);
        return value;
      });
    },
    listen(event: string, handler: Handler) {
      journal.push(`listen ${event}`);
      const id = nextId++;
      listeners.set(id, { event, handler });
      return id;
    },
    unlisten(id: number) {
      listeners.delete(id);
    },
    channel(handler: Handler) {
      const id = nextId++;
      channels.set(id, handler);
      return id;
    },
    closeChannel(id: number) {
      channels.delete(id);
    },
  };
  Object.defineProperty(window, '__ZENTRAVO_IPC__', { value: bridge, configurable: true });
  Object.defineProperty(window, '__fakeBridge', {
    value: {
      calls,
      journal,
      setAnswer,
      setRoute,
      emit(event: string, payload: unknown) {
        for (const listener of [...listeners.values()]) if (listener.event === event) listener.handler(payload);
      },
      // A message's `data.bytesBase64` arrives as the bytes the native bridge would hand over, in `data.bytes`.
      send(id: number, message: unknown) {
        const data = (message as { data?: Record<string, unknown> } | null)?.data;
        if (data && typeof data.bytesBase64 === 'string') {
          data.bytes = base64Bytes(data.bytesBase64);
          delete data.bytesBase64;
        }
        channels.get(id)?.(message);
      },
      listening: (event: string) => [...listeners.values()].filter((l) => l.event === event).length,
      store: (file: string) => Object.fromEntries(stores.get(file) ?? []),
    },
  });
}

/** Installs the fake bridge on every document the page loads, and returns its remote control. */
export async function installFakeBridge(page: Page, script: BridgeScript = {}): Promise<FakeBridge> {
  await page.addInitScript(install, {
    answers: script.answers ?? {},
    stores: script.stores ?? {},
    openedWith: script.openedWith ?? null,
    http: script.http ?? {},
    nativePrincipal: script.nativePrincipal ?? false,
    identity: BETA_IDENTITY,
    linkStatus: SIGNED_OUT_LINK_STATUS,
  });
  return new FakeBridge(page);
}

interface PageSide {
  calls: RecordedCall[];
  journal: string[];
  setAnswer: (cmd: string, reply: Reply | Reply[]) => void;
  setRoute: (key: string, reply: HttpReply | HttpReply[]) => void;
  emit: (event: string, payload: unknown) => void;
  send: (id: number, message: unknown) => void;
  listening: (event: string) => number;
  store: (file: string) => Record<string, unknown>;
}

declare global {
  interface Window {
    __fakeBridge: PageSide;
  }
}

export class FakeBridge {
  constructor(private readonly page: Page) {}

  /** The commands the page has sent so far, optionally only those of one name. */
  async calls(cmd?: string): Promise<RecordedCall[]> {
    const all = await this.page.evaluate(() => window.__fakeBridge.calls);
    return cmd === undefined ? all : all.filter((call) => call.cmd === cmd);
  }

  /** "invoke {command}" and "listen {event}" lines in the order the page made them. */
  journal(): Promise<string[]> {
    return this.page.evaluate(() => window.__fakeBridge.journal);
  }

  answer(cmd: string, reply: Reply | Reply[]): Promise<void> {
    return this.page.evaluate(([c, r]) => window.__fakeBridge.setAnswer(c, r), [cmd, reply] as const);
  }

  /** Replaces the backend's answers for one "METHOD /path?query". */
  route(key: string, reply: HttpReply | HttpReply[]): Promise<void> {
    return this.page.evaluate(([k, r]) => window.__fakeBridge.setRoute(k, r), [key, reply] as const);
  }

  emit(event: string, payload: unknown): Promise<void> {
    return this.page.evaluate(([e, p]) => window.__fakeBridge.emit(e, p), [event, payload] as const);
  }

  send(channelId: number, message: unknown): Promise<void> {
    return this.page.evaluate(([id, m]) => window.__fakeBridge.send(id, m), [channelId, message] as const);
  }

  /** How many listeners the page holds for an app event; lets a test wait until the page is listening. */
  listening(event: string): Promise<number> {
    return this.page.evaluate((e) => window.__fakeBridge.listening(e), event);
  }

  /** What a store file holds now. */
  store(file: string): Promise<Record<string, unknown>> {
    return this.page.evaluate((f) => window.__fakeBridge.store(f), file);
  }
}
