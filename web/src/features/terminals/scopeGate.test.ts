import { afterEach, describe, expect, it, vi } from 'vitest';
import { setBridge } from '../../lib/ipc';
import { FakeBridge } from '../../test/fakeBridge';
import {
  type ScopeInputs,
  type ScopeState,
  bindingKey,
  initialScopeState,
  localPrincipalKey,
  nativePrincipalDrops,
  noteNativePrincipalDropped,
  reconcileScope,
} from './scopeGate';

const API = 'https://api.example/';
const ann: ScopeInputs = { apiBaseUrl: API, userId: 'ann', accessToken: 'tok' };
const signedOut: ScopeInputs = { apiBaseUrl: API, userId: null, accessToken: null };
const ANN_KEY = '["https://api.example/","ann"]';
const OUT_KEY = '["https://api.example/",null]';

type Script = Record<string, (args: Record<string, unknown>) => unknown>;

/** Runs one reconcile against a desktop answering from `script`; gives the commands sent and what was published. */
async function reconcile(inputs: ScopeInputs, state: ScopeState, script: Script | null) {
  const bridge = script
    ? new FakeBridge(async (cmd, args) => {
        const answer = script[cmd];
        return answer ? answer(args) : null;
      })
    : null;
  setBridge(bridge);
  const published: ScopeState[] = [];
  await reconcileScope(inputs, state, { publish: (next) => published.push(next) });
  return { sent: bridge?.calls.map((c) => c.cmd) ?? [], published };
}

const on: Script = {
  terminal_runtime_enabled: () => true,
  terminal_bind_principal: () => ({ scopeId: 'scope-ann', userId: 'ann' }),
};

afterEach(() => {
  setBridge(null);
  vi.restoreAllMocks();
});

describe('scope keys', () => {
  it.each([
    ['signed in', ann, ANN_KEY, '["https://api.example","ann"]'],
    [
      'a user without a token counts as signed out',
      { ...ann, accessToken: null },
      OUT_KEY,
      '["https://api.example",null]',
    ],
    ['signed out', signedOut, OUT_KEY, '["https://api.example",null]'],
  ])('%s', (_name, inputs, key, local) => {
    expect([bindingKey(inputs), localPrincipalKey(inputs)]).toEqual([key, local]);
  });

  it('starts securing inside the desktop and settled outside it', () => {
    expect(initialScopeState(ann, true)).toEqual({ key: '', scopeId: null, error: null, drops: 0 });
    expect(initialScopeState(ann, false)).toEqual({
      key: ANN_KEY,
      scopeId: '["https://api.example","ann"]',
      error: null,
      drops: 0,
    });
  });
});

describe('reconcileScope', () => {
  const fresh: ScopeState = { key: '', scopeId: null, error: null, drops: 0 };
  const bound: ScopeState = { key: ANN_KEY, scopeId: 'scope-ann', error: null, drops: 0 };

  it.each<[string, ScopeInputs, ScopeState, Script | null, string[], ScopeState[]]>([
    [
      'a plain browser sends nothing and uses the local key',
      ann,
      fresh,
      null,
      [],
      [{ key: ANN_KEY, scopeId: '["https://api.example","ann"]', error: null, drops: 0 }],
    ],
    [
      'with terminals off only the enabled query is sent',
      ann,
      fresh,
      { terminal_runtime_enabled: () => false },
      ['terminal_runtime_enabled'],
      [{ key: ANN_KEY, scopeId: '["https://api.example","ann"]', error: null, drops: 0 }],
    ],
    [
      'a first sign-in binds, then the link refreshes its capabilities',
      ann,
      fresh,
      on,
      ['terminal_runtime_enabled', 'terminal_bind_principal', 'device_link_refresh_capabilities'],
      [bound],
    ],
    ['an account already bound is left alone', ann, bound, on, ['terminal_runtime_enabled'], []],
    [
      'another account is cleared before binding',
      ann,
      { key: '["https://api.example/","bob"]', scopeId: 'scope-bob', error: null, drops: 0 },
      on,
      [
        'terminal_runtime_enabled',
        'terminal_clear_principal',
        'terminal_bind_principal',
        'device_link_refresh_capabilities',
      ],
      [bound],
    ],
    [
      'signing out clears the binding',
      signedOut,
      bound,
      on,
      ['terminal_runtime_enabled', 'terminal_clear_principal'],
      [{ key: OUT_KEY, scopeId: null, error: null, drops: 0 }],
    ],
    [
      'signed out and already cleared sends nothing more',
      signedOut,
      { key: OUT_KEY, scopeId: null, error: null, drops: 0 },
      on,
      ['terminal_runtime_enabled'],
      [],
    ],
    [
      'a binding for someone else is cleared and refused',
      ann,
      fresh,
      { ...on, terminal_bind_principal: () => ({ scopeId: 'scope-bob', userId: 'bob' }) },
      ['terminal_runtime_enabled', 'terminal_bind_principal', 'terminal_clear_principal'],
      [
        {
          key: ANN_KEY,
          scopeId: null,
          error: 'The native terminal principal did not match the signed-in account.',
          drops: 0,
        },
      ],
    ],
    [
      'a refused binding pauses with its text',
      ann,
      fresh,
      { ...on, terminal_bind_principal: () => Promise.reject('the backend rejected the desktop session (HTTP 401)') },
      ['terminal_runtime_enabled', 'terminal_bind_principal'],
      [{ key: ANN_KEY, scopeId: null, error: 'the backend rejected the desktop session (HTTP 401)', drops: 0 }],
    ],
    [
      'the same refusal again publishes nothing, so the gate waits',
      ann,
      { key: ANN_KEY, scopeId: null, error: 'the backend rejected the desktop session (HTTP 401)', drops: 0 },
      { ...on, terminal_bind_principal: () => Promise.reject('the backend rejected the desktop session (HTTP 401)') },
      ['terminal_runtime_enabled', 'terminal_bind_principal'],
      [],
    ],
  ])('%s', async (_name, inputs, state, script, sent, published) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const outcome = await reconcile(inputs, state, script);
    expect(outcome).toEqual({ sent, published });
  });

  it('a failed capability refresh is only logged', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const outcome = await reconcile(ann, fresh, {
      ...on,
      device_link_refresh_capabilities: () => Promise.reject('offline'),
    });
    await Promise.resolve();
    expect(outcome.published).toEqual([bound]);
    await vi.waitFor(() => expect(warn).toHaveBeenCalledWith('[device link] capability refresh failed'));
  });
});

// Last in the file: the count of the desktop's own unbindings is page-wide and only grows.
describe('after the desktop let go of its terminal owner', () => {
  it('binds the same account on the same backend again, and only once', async () => {
    const before: ScopeState = { key: ANN_KEY, scopeId: 'scope-ann', error: null, drops: nativePrincipalDrops() };
    noteNativePrincipalDropped();
    const after = { ...before, drops: before.drops + 1 };
    expect(await reconcile(ann, before, on)).toEqual({
      sent: ['terminal_runtime_enabled', 'terminal_bind_principal', 'device_link_refresh_capabilities'],
      published: [after],
    });
    expect(await reconcile(ann, after, on)).toEqual({ sent: ['terminal_runtime_enabled'], published: [] });
  });

  it('shows a binding it cannot make again as paused', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const before: ScopeState = { key: ANN_KEY, scopeId: 'scope-ann', error: null, drops: nativePrincipalDrops() };
    noteNativePrincipalDropped();
    const refused = () => Promise.reject('a confirmed terminal transition is already in progress');
    expect(await reconcile(ann, before, { ...on, terminal_bind_principal: refused })).toEqual({
      sent: ['terminal_runtime_enabled', 'terminal_bind_principal'],
      published: [
        {
          key: ANN_KEY,
          scopeId: null,
          error: 'a confirmed terminal transition is already in progress',
          drops: before.drops + 1,
        },
      ],
    });
  });
});
