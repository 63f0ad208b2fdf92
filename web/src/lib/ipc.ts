// The only module that touches the native bridge. Every other part of the front end calls the desktop
// through these functions, so a test (or a plain browser preview) can put a fake bridge in its place.
import { z } from 'zod';

// The page's policy forbids eval, and zod's probe for it would still be reported as a policy violation.
// Every schema check goes through here or after this module has loaded, so this is the one place to say so.
z.config({ jitless: true });

/** The object the desktop injects as `window.__ZENTRAVO_IPC__` before any page script runs. */
export interface NativeBridge {
  /** Resolves with the command's JSON result, or rejects with the command's error text. */
  invoke: (cmd: string, args: Record<string, unknown>) => Promise<unknown>;
  listen: (event: string, handler: (payload: unknown) => void) => number;
  unlisten: (id: number) => void;
  /** Opens an ordered channel: the desktop delivers its messages in the order it sent them. */
  channel: (handler: (message: unknown) => void) => number;
  closeChannel: (id: number) => void;
}

declare global {
  interface Window {
    __ZENTRAVO_IPC__?: NativeBridge;
  }
}

/** A failed desktop call; `message` is the desktop's error text, unchanged. */
export class IpcError extends Error {
  override name = 'IpcError';
}

const NO_BRIDGE = 'The desktop app is not available: this page is not running inside Zentravo';

let override: NativeBridge | null = null;

/** Puts a bridge in place of the injected one; `null` goes back to whatever the desktop injected. */
export function setBridge(bridge: NativeBridge | null): void {
  override = bridge;
}

/** The bridge in use, or `null` outside the desktop. */
export function getBridge(): NativeBridge | null {
  // Read on every call: the desktop injects the bridge before page scripts run, and tests may set it later.
  return override ?? (typeof window === 'undefined' ? undefined : window.__ZENTRAVO_IPC__) ?? null;
}

export function isDesktop(): boolean {
  return getBridge() !== null;
}

/** The text to show for any failure, whether it came from the desktop, a schema or the page itself. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

function requireBridge(): NativeBridge {
  const bridge = getBridge();
  if (!bridge) throw new IpcError(NO_BRIDGE);
  return bridge;
}

function mismatch(what: string, error: z.ZodError): string {
  return `${what}: unexpected shape from the desktop: ${z.prettifyError(error)}`;
}

/**
 * Runs a desktop command. With a schema the result is checked before anyone sees it, and a mismatch
 * rejects like any other failure; without one the caller vouches for the shape.
 */
export async function invoke<T = unknown>(
  cmd: string,
  args: Record<string, unknown> = {},
  schema?: z.ZodType<T>,
): Promise<T> {
  const bridge = requireBridge();
  let result: unknown;
  try {
    result = await bridge.invoke(cmd, args);
  } catch (reason) {
    throw new IpcError(errorText(reason));
  }
  if (!schema) return result as T;
  const parsed = schema.safeParse(result);
  if (!parsed.success) throw new IpcError(mismatch(cmd, parsed.error));
  return parsed.data;
}

/**
 * Listens for an app event until the returned function is called. A payload that fails the schema is
 * reported and never reaches the handler.
 */
export async function listen<T = unknown>(
  event: string,
  handler: (payload: T) => void,
  schema?: z.ZodType<T>,
): Promise<() => void> {
  const bridge = requireBridge();
  const id = bridge.listen(event, (payload) => deliver(`event ${event}`, payload, handler, schema));
  let listening = true;
  return () => {
    if (!listening) return;
    listening = false;
    bridge.unlisten(id);
  };
}

function deliver<T>(what: string, value: unknown, handler: (value: T) => void, schema?: z.ZodType<T>): void {
  if (!schema) {
    handler(value as T);
    return;
  }
  const parsed = schema.safeParse(value);
  if (!parsed.success) {
    // Nobody awaits a pushed message, so the console is the only place this failure can go.
    console.error(`[ipc] ${mismatch(what, parsed.error)}`);
    return;
  }
  handler(parsed.data);
}

/**
 * An ordered stream of messages for one call: pass the channel as a command argument and the desktop
 * sends on it. It travels as `{"__channel": id}`, which is what `toJSON` gives.
 */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  #bridge: NativeBridge;
  #open = true;

  constructor(onmessage: (message: T) => void = () => {}, schema?: z.ZodType<T>) {
    this.onmessage = onmessage;
    this.#bridge = requireBridge();
    this.id = this.#bridge.channel((message) => {
      if (this.#open) deliver(`channel ${this.id}`, message, (m: T) => this.onmessage(m), schema);
    });
  }

  /** Stops delivery; messages still in flight are dropped. */
  close(): void {
    if (!this.#open) return;
    this.#open = false;
    this.#bridge.closeChannel(this.id);
  }

  toJSON(): { __channel: number } {
    return { __channel: this.id };
  }
}
