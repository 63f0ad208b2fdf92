import { afterEach, describe, expect, it } from 'vitest';
import { setBridge } from '../../lib/ipc';
import { FakeBridge } from '../../test/fakeBridge';
import { isDeviceLinkHeld } from '../deviceLink/holds';
import { nativePrincipalDrops } from './scopeGate';
import {
  beginRestartTransition,
  cancelTransitionHold,
  runWithTerminalTransition,
  transitionConfirmationText,
} from './terminalTransition';

const titled = (count: number) => Array.from({ length: count }, (_, i) => ({ title: `T${i + 1}` }));

describe('transitionConfirmationText', () => {
  it.each([
    [
      1,
      'sign out',
      '1 active or recovery-needed terminal session must be settled before Zentravo can sign out.\n' +
        'Running sessions will stop and remain ready to reopen. An uncertain recovery record will safely block the change.\n\n' +
        '• T1',
    ],
    [
      2,
      'switch environments',
      '2 active or recovery-needed terminal sessions must be settled before Zentravo can switch environments.\n' +
        'Running sessions will stop and remain ready to reopen. An uncertain recovery record will safely block the change.\n\n' +
        '• T1\n• T2',
    ],
    [
      9,
      'restart to finish updating',
      '9 active or recovery-needed terminal sessions must be settled before Zentravo can restart to finish updating.\n' +
        'Running sessions will stop and remain ready to reopen. An uncertain recovery record will safely block the change.\n\n' +
        '• T1\n• T2\n• T3\n• T4\n• T5\n• T6\n• T7\n• T8\n• and 1 more',
    ],
  ] as const)('%i terminals, %s', (count, verb, text) => {
    expect(transitionConfirmationText(titled(count), verb)).toBe(text);
  });
});

type Script = Record<string, (args: Record<string, unknown>) => unknown>;

/** A desktop that answers the transition commands from `script` and records their order. */
function desktop(script: Script) {
  const bridge = new FakeBridge(async (cmd, args) => {
    const handler = script[cmd];
    return handler ? handler(args) : null;
  });
  setBridge(bridge);
  return { bridge, order: () => bridge.calls.map((c) => c.cmd) };
}

afterEach(() => setBridge(null));

const reserve = (count: number) => () => ({ token: 'tok', terminals: titled(count) });

describe('runWithTerminalTransition', () => {
  it('commits without a dialog when no terminal would stop, then acts and finalizes', async () => {
    const { order } = desktop({ terminal_runtime_enabled: () => true, terminal_begin_transition: reserve(0) });
    const acted: string[] = [];
    const drops = nativePrincipalDrops();
    await expect(runWithTerminalTransition('sign out', () => void acted.push('signed out'))).resolves.toBe(true);
    // The finalize let go of the desktop's terminal owner: the scope gate learns it must bind again.
    expect(nativePrincipalDrops()).toBe(drops + 1);
    expect(acted).toEqual(['signed out']);
    expect(order()).toEqual([
      'device_link_clear_principal',
      'terminal_runtime_enabled',
      'terminal_begin_transition',
      'terminal_commit_transition',
      'terminal_finalize_transition',
    ]);
    expect(isDeviceLinkHeld()).toBe(false);
  });

  it('asks with the warning dialog and stops only on "Stop and continue"', async () => {
    const { bridge, order } = desktop({
      terminal_runtime_enabled: () => true,
      terminal_begin_transition: reserve(2),
      'plugin:dialog|message': () => 'Stop and continue',
    });
    await expect(runWithTerminalTransition('sign out', () => {})).resolves.toBe(true);
    expect(bridge.calls.find((c) => c.cmd === 'plugin:dialog|message')?.args).toEqual({
      message: transitionConfirmationText(titled(2), 'sign out'),
      title: 'Stop running terminals?',
      kind: 'warning',
      buttons: ['Stop and continue', 'Cancel'],
      destructive: true,
    });
    expect(order().slice(3)).toEqual([
      'plugin:dialog|message',
      'terminal_commit_transition',
      'terminal_finalize_transition',
    ]);
  });

  it.each(['Cancel', 'closed'])('a dialog answered "%s" cancels and the action never runs', async (clicked) => {
    const { bridge, order } = desktop({
      terminal_runtime_enabled: () => true,
      terminal_begin_transition: reserve(1),
      'plugin:dialog|message': () => clicked,
    });
    let acted = false;
    await expect(runWithTerminalTransition('sign out', () => void (acted = true))).resolves.toBe(false);
    expect(acted).toBe(false);
    expect(order().slice(-2)).toEqual(['plugin:dialog|message', 'terminal_cancel_transition']);
    expect(bridge.calls.at(-1)?.args).toEqual({ token: 'tok' });
    expect(isDeviceLinkHeld()).toBe(false);
  });

  it('with the terminal runtime switched off the action runs inside the hold alone', async () => {
    const { order } = desktop({ terminal_runtime_enabled: () => false });
    let heldDuringAction = false;
    await expect(
      runWithTerminalTransition('switch environments', () => void (heldDuringAction = isDeviceLinkHeld())),
    ).resolves.toBe(true);
    expect(heldDuringAction).toBe(true);
    expect(order()).toEqual(['device_link_clear_principal', 'terminal_runtime_enabled']);
    expect(isDeviceLinkHeld()).toBe(false);
  });

  it('outside the desktop shell the action still runs inside a device-link hold', async () => {
    let heldDuringAction = false;
    await expect(
      runWithTerminalTransition('sign out', () => void (heldDuringAction = isDeviceLinkHeld())),
    ).resolves.toBe(true);
    expect(heldDuringAction).toBe(true);
    expect(isDeviceLinkHeld()).toBe(false);
  });

  it('a failed action cancels the committed change, releases the hold and rejects with its error', async () => {
    const { order } = desktop({ terminal_runtime_enabled: () => true, terminal_begin_transition: reserve(0) });
    const failing = runWithTerminalTransition('sign out', () => Promise.reject(new Error('Sign-out failed.')));
    const drops = nativePrincipalDrops();
    await expect(failing).rejects.toThrow(/^Sign-out failed\.$/);
    // A cancel gives the desktop its owner back as it was: nothing to bind again.
    expect(nativePrincipalDrops()).toBe(drops);
    expect(order().slice(-2)).toEqual(['terminal_commit_transition', 'terminal_cancel_transition']);
    expect(isDeviceLinkHeld()).toBe(false);
  });

  it.each([
    [
      'the reservation',
      'terminal_begin_transition',
      'another terminal transition is awaiting confirmation',
      ['terminal_begin_transition'],
    ],
    [
      'the commit',
      'terminal_commit_transition',
      'cannot change terminal context until these recovery records are inspected and discarded: a',
      ['terminal_commit_transition', 'terminal_cancel_transition'],
    ],
    ['the dialog', 'plugin:dialog|message', 'dialog failed', ['plugin:dialog|message', 'terminal_cancel_transition']],
    [
      'the decline\u2019s cancel',
      'terminal_cancel_transition',
      'no such reservation',
      ['plugin:dialog|message', 'terminal_cancel_transition', 'terminal_cancel_transition'],
    ],
  ])(
    'a refused %s rejects with its text, leaves nothing reserved and releases the hold',
    async (_name, failing, text, tail) => {
      const script: Script = {
        terminal_runtime_enabled: () => true,
        terminal_begin_transition: reserve(1),
        'plugin:dialog|message': () => (failing === 'terminal_cancel_transition' ? 'Cancel' : 'Stop and continue'),
      };
      script[failing] = () => Promise.reject(text);
      const { order } = desktop(script);
      let acted = false;
      await expect(runWithTerminalTransition('sign out', () => void (acted = true))).rejects.toThrow(text);
      expect(acted).toBe(false);
      expect(order().slice(-tail.length)).toEqual(tail);
      expect(isDeviceLinkHeld()).toBe(false);
    },
  );

  it('a failed finalize rejects without a cancel and still releases the hold', async () => {
    const { order } = desktop({
      terminal_runtime_enabled: () => true,
      terminal_begin_transition: reserve(0),
      terminal_finalize_transition: () => Promise.reject('finalize refused'),
    });
    const drops = nativePrincipalDrops();
    await expect(runWithTerminalTransition('sign out', () => {})).rejects.toThrow('finalize refused');
    // What the desktop holds now is not known: the gate tries to bind, and shows why when it cannot.
    expect(nativePrincipalDrops()).toBe(drops + 1);
    expect(order()).not.toContain('terminal_cancel_transition');
    expect(isDeviceLinkHeld()).toBe(false);
  });
});

describe('restart transitions', () => {
  it('reserve as "app_restart", are never finalized, and a cancelled hold releases even when the cancel fails', async () => {
    const { bridge, order } = desktop({
      terminal_runtime_enabled: () => true,
      terminal_begin_transition: reserve(0),
      terminal_cancel_transition: () => Promise.reject('cancel refused'),
    });
    const hold = await beginRestartTransition('restart to finish updating');
    expect(bridge.calls.find((c) => c.cmd === 'terminal_begin_transition')?.args).toEqual({ kind: 'app_restart' });
    expect(hold?.token).toBe('tok');
    expect(isDeviceLinkHeld()).toBe(true);
    await expect(cancelTransitionHold(hold!)).rejects.toThrow('cancel refused');
    expect(order()).not.toContain('terminal_finalize_transition');
    expect(isDeviceLinkHeld()).toBe(false);
  });
});
