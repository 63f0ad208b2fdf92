// Binds the desktop's terminal owner to the signed-in account of the current backend, so terminals started
// by one account are never shown to or driven by another.
import { errorText, invoke } from '../../lib/ipc';
import * as client from '../../lib/terminalClient';

export interface ScopeInputs {
  apiBaseUrl: string;
  userId: string | null;
  accessToken: string | null;
}

export interface ScopeState {
  /** The inputs this state was reached for. */
  key: string;
  /** The terminal scope everything below the gate works in; null when nobody is bound. */
  scopeId: string | null;
  error: string | null;
  /** How many times the desktop had let go of its terminal owner by itself when this state was reached. */
  drops: number;
}

export const SCOPE_TEXTS = {
  mismatch: 'The native terminal principal did not match the signed-in account.',
  securing: 'Securing the local terminal session…',
  paused: (error: string) => `Local terminals are paused: ${error}`,
  retry: 'Try again',
};

// A finalized sign-out or backend switch unbinds the desktop's terminal owner on the desktop's side, and
// keeps terminal access paused until a binding is made again. When the account and the backend are the
// same afterwards (the current backend applied again, a channel switch that kept the backend), nothing the
// gate binds for has changed; this count is how it learns that its binding is gone all the same. Page-wide,
// as the desktop's owner is.
let nativeDrops = 0;
const dropListeners = new Set<() => void>();

/** The desktop let go of its terminal owner (or may have: a finalize that failed leaves it unknown). */
export function noteNativePrincipalDropped(): void {
  nativeDrops += 1;
  for (const listener of [...dropListeners]) listener();
}

export function nativePrincipalDrops(): number {
  return nativeDrops;
}

export function onNativePrincipalDropped(listener: () => void): () => void {
  dropListeners.add(listener);
  return () => dropListeners.delete(listener);
}

function signedInUser(inputs: ScopeInputs): string | null {
  return inputs.userId && inputs.accessToken ? inputs.userId : null;
}

/** What the gate binds for: the backend and, when signed in, the account. */
export function bindingKey(inputs: ScopeInputs): string {
  return JSON.stringify([inputs.apiBaseUrl, signedInUser(inputs)]);
}

/** The owner key the desktop itself derives for a binding; used as the scope when no binding is made. */
export function localPrincipalKey(inputs: ScopeInputs): string {
  return JSON.stringify([inputs.apiBaseUrl.replace(/\/$/, ''), signedInUser(inputs)]);
}

export function sameScope(a: ScopeState, b: ScopeState): boolean {
  return a.key === b.key && a.scopeId === b.scopeId && a.error === b.error && a.drops === b.drops;
}

/** The state the gate starts in: inside the desktop nothing is bound until the first reconcile ends. */
export function initialScopeState(inputs: ScopeInputs, desktop: boolean): ScopeState {
  const drops = nativePrincipalDrops();
  return desktop
    ? { key: '', scopeId: null, error: null, drops }
    : { key: bindingKey(inputs), scopeId: localPrincipalKey(inputs), error: null, drops };
}

export interface ScopeEffects {
  /** Publishes a new state; a run whose inputs changed meanwhile is not heard. */
  publish: (state: ScopeState) => void;
}

/** Brings the desktop's terminal owner in line with the inputs, then publishes the resulting state. */
export async function reconcileScope(inputs: ScopeInputs, state: ScopeState, effects: ScopeEffects): Promise<void> {
  const key = bindingKey(inputs);
  // Read before any call: an unbinding that lands while this run binds makes its binding stale too.
  const drops = nativePrincipalDrops();
  const settle = (next: Omit<ScopeState, 'drops'>) => {
    const reached = { ...next, drops };
    if (!sameScope(state, reached)) effects.publish(reached);
  };
  try {
    if (!client.isDesktopShell() || !(await client.terminalRuntimeEnabled())) {
      settle({ key, scopeId: localPrincipalKey(inputs), error: null });
      return;
    }
    // Bound for these inputs, and the desktop has not let go of that binding since.
    if (state.key === key && state.scopeId !== null && state.error === null && state.drops === drops) return;
    const userId = signedInUser(inputs);
    if (userId === null || inputs.accessToken === null) {
      // Nobody to bind, and the desktop's own unbinding only ever leaves it the same way.
      if (state.key === key && state.scopeId === null && state.error === null) return;
      await client.clearTerminalPrincipal();
      settle({ key, scopeId: null, error: null });
      return;
    }
    if (state.key !== '' && state.key !== key) await client.clearTerminalPrincipal();
    const binding = await client.bindTerminalPrincipal(inputs.apiBaseUrl, inputs.accessToken);
    if (binding.userId !== userId) {
      await client.clearTerminalPrincipal();
      throw new Error(SCOPE_TEXTS.mismatch);
    }
    settle({ key, scopeId: binding.scopeId, error: null });
    // The device link reports which agents this machine offers once an owner is bound.
    invoke('device_link_refresh_capabilities').catch(() => console.warn('[device link] capability refresh failed'));
  } catch (error) {
    const text = errorText(error);
    console.error('[desktop terminals:principal]', text);
    settle({ key, scopeId: null, error: text });
  }
}
