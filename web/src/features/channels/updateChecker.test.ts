import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { buildLine } from '../../lib/buildSettings';
import { pointer } from '../../test/channelPointer';
import { memoryFileStore } from '../../test/memoryFileStore';
import { CHANNEL_KEY, LAST_INSTALL_KEY, type UpdateProgress } from './channels';
import { ChannelSignals } from './channelSignals';
import { CHECK_INTERVAL_MS, UpdateChecker, type UpdateCheckerDeps } from './updateChecker';

const BASE = 'https://dl.example';
const RUNNING = '1.0.0';

function setup(stored: Record<string, string> = {}, overrides: Partial<UpdateCheckerDeps> = {}) {
  const storage = memoryFileStore(stored);
  const signals = new ChannelSignals();
  const identityChanges = vi.fn();
  signals.onIdentityChanged(identityChanges);
  let progress: ((value: UpdateProgress) => void) | null = null;
  const stopListening = vi.fn(() => void (progress = null));
  const deps: UpdateCheckerDeps = {
    storage,
    signals,
    downloadBaseUrl: BASE,
    lookupPointer: vi.fn(async (_base: string, channel: string) => pointer({ channel })),
    checkUpdate: vi.fn(async () => null),
    installUpdate: vi.fn(async () => '2.0.0'),
    listenProgress: vi.fn(async (handler: (value: UpdateProgress) => void) => {
      progress = handler;
      return stopListening;
    }),
    restart: vi.fn(async () => true),
    ...overrides,
  };
  const checker = new UpdateChecker(deps);
  const launch = async () => {
    checker.start();
    checker.identify(buildLine('beta'), RUNNING);
    await settle();
  };
  return {
    checker,
    deps,
    storage,
    signals,
    identityChanges,
    stopListening,
    launch,
    emitProgress: (value: UpdateProgress) => progress?.(value),
  };
}

const settle = () => vi.advanceTimersByTimeAsync(0);
const offers = (version: string) => vi.fn(async () => ({ version }));

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

describe('when the checker checks', () => {
  it('waits for the running app, then checks at launch and on every interval', async () => {
    const { checker, deps } = setup();
    checker.start();
    await vi.advanceTimersByTimeAsync(2 * CHECK_INTERVAL_MS);
    expect(deps.checkUpdate).not.toHaveBeenCalled();

    checker.identify(buildLine('beta'), RUNNING);
    await settle();
    expect(deps.checkUpdate).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS - 1);
    expect(deps.checkUpdate).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(deps.checkUpdate).toHaveBeenCalledTimes(2);

    checker.stop();
    await vi.advanceTimersByTimeAsync(2 * CHECK_INTERVAL_MS);
    expect(deps.checkUpdate).toHaveBeenCalledTimes(2);
  });

  it.each<[string, (s: ReturnType<typeof setup>) => void | Promise<void>, string]>([
    ['at launch', () => {}, 'launch'],
    ['on the interval', () => vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS).then(() => {}), 'interval'],
    ['when asked after a switch', ({ signals }) => signals.checkNow('channel-switch'), 'channel-switch'],
    ['on focus', ({ checker }) => checker.check('focus'), 'focus'],
    ['from "Try again"', ({ checker }) => checker.retry(), 'retry'],
  ])('keeps the reason of a check %s with its failure', async (_, trigger, reason) => {
    // The launch's own check works, unless the launch is the case: no failure was shown before this one.
    const checkUpdate = vi.fn(async (): Promise<{ version: string } | null> => Promise.reject(new Error('feed down')));
    if (reason !== 'launch') checkUpdate.mockResolvedValueOnce(null);
    const s = setup({}, { checkUpdate });
    await s.launch();
    await trigger(s);
    await settle();
    expect(s.checker.getState()).toEqual({ kind: 'error', message: 'feed down', reason });
  });

  it('ignores a check while another runs', async () => {
    const { checker, deps, signals, launch } = setup({}, { checkUpdate: vi.fn(() => new Promise<null>(() => {})) });
    await launch();
    signals.checkNow('channel-switch');
    await checker.check('focus');
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS);
    expect(deps.checkUpdate).toHaveBeenCalledTimes(1);
  });
});

describe('what a check finds', () => {
  it.each<[string, Record<string, string>, Partial<UpdateCheckerDeps>, object]>([
    ['nothing new', {}, {}, { kind: 'idle' }],
    [
      'the running version',
      {},
      { checkUpdate: offers(RUNNING) },
      { kind: 'stuck', channel: 'beta', headVersion: RUNNING, runningVersion: RUNNING },
    ],
    [
      'the version whose install already started',
      { [LAST_INSTALL_KEY]: '2.0.0' },
      { checkUpdate: offers('2.0.0') },
      { kind: 'stuck', channel: 'beta', headVersion: '2.0.0', runningVersion: RUNNING },
    ],
    [
      'a failing pointer lookup',
      { [CHANNEL_KEY]: 'pr-9' },
      { lookupPointer: vi.fn(async () => Promise.reject(new Error('Channel pr-9 lookup failed (HTTP 500)'))) },
      { kind: 'error', message: 'Channel pr-9 lookup failed (HTTP 500)', reason: 'launch' },
    ],
  ])('%s', async (_, stored, overrides, state) => {
    const { checker, deps, launch } = setup(stored, overrides);
    await launch();
    expect(checker.getState()).toEqual(state);
    expect(deps.installUpdate).not.toHaveBeenCalled();
  });

  it('drops a retired channel and says so when beta has nothing new', async () => {
    const { checker, deps, storage, identityChanges, launch } = setup(
      { [CHANNEL_KEY]: 'pr-9' },
      {
        lookupPointer: vi.fn(async () => null),
        checkUpdate: vi.fn(async () => {
          // Deleted before beta is checked, so a restart in between cannot bring the channel back.
          expect(storage.values.has(CHANNEL_KEY)).toBe(false);
          return null;
        }),
      },
    );
    await launch();
    expect(deps.lookupPointer).toHaveBeenCalledWith(BASE, 'pr-9');
    expect(deps.checkUpdate).toHaveBeenCalledWith(BASE, 'beta');
    expect(identityChanges).toHaveBeenCalledTimes(1);
    expect(checker.getState()).toEqual({ kind: 'retired', channel: 'pr-9' });
  });

  it('installs from a followed channel that is still published', async () => {
    const { deps, launch } = setup({ [CHANNEL_KEY]: 'dev-ada' }, { checkUpdate: offers('2.0.0') });
    await launch();
    expect(deps.checkUpdate).toHaveBeenCalledWith(BASE, 'dev-ada');
    expect(deps.installUpdate).toHaveBeenCalledWith(BASE, 'dev-ada');
  });
});

describe('installing and restarting', () => {
  it('shows progress, counts down from 5 and restarts once', async () => {
    let finish: (version: string) => void = () => {};
    const s = setup(
      {},
      {
        checkUpdate: offers('2.0.0'),
        installUpdate: vi.fn(() => new Promise<string>((resolve) => (finish = resolve))),
      },
    );
    await s.launch();
    expect(s.checker.getState()).toEqual({
      kind: 'downloading',
      channel: 'beta',
      version: '2.0.0',
      detail: 'Starting download…',
    });
    expect(s.storage.values.get(LAST_INSTALL_KEY)).toBe('2.0.0');

    s.emitProgress({ downloaded: 1_048_576, total: null, phase: 'downloading' });
    expect(s.checker.getState()).toMatchObject({ detail: 'Downloading… 1.0 MB' });

    finish('2.0.0');
    await settle();
    expect(s.stopListening).toHaveBeenCalledTimes(1);
    const seconds = [(s.checker.getState() as { secondsLeft: number }).secondsLeft];
    for (let tick = 0; tick < 4; tick++) {
      await vi.advanceTimersByTimeAsync(1000);
      seconds.push((s.checker.getState() as { secondsLeft: number }).secondsLeft);
    }
    expect(seconds).toEqual([5, 4, 3, 2, 1]);
    expect(s.deps.restart).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1000);
    expect(s.deps.restart).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(s.deps.restart).toHaveBeenCalledTimes(1);
  });

  it('pauses at 0 when the user keeps the terminals, and asks again on "Restart now"', async () => {
    const restart = vi.fn(async () => false);
    const { checker, launch } = setup({}, { checkUpdate: offers('2.0.0'), restart });
    await launch();
    await vi.advanceTimersByTimeAsync(5000);
    expect(checker.getState()).toEqual({ kind: 'restarting', channel: 'beta', version: '2.0.0', secondsLeft: 0 });

    restart.mockRejectedValueOnce(new Error('relaunch refused'));
    await checker.restartNow();
    expect(restart).toHaveBeenCalledTimes(2);
    expect(checker.getState()).toEqual({ kind: 'error', message: 'relaunch refused', reason: 'restart' });
  });

  it('keeps a paused restart, and the countdown, as they are through every later check', async () => {
    // After the install, the channel's head is the installed build and the app still runs the old one.
    const restart = vi.fn(async () => false);
    const { checker, deps, signals, launch } = setup({}, { checkUpdate: offers('2.0.0'), restart });
    await launch();
    const seen: string[] = [];
    checker.subscribe(() => {
      const state = checker.getState();
      seen.push(state.kind === 'restarting' ? `restarting ${state.secondsLeft}` : state.kind);
    });
    await vi.advanceTimersByTimeAsync(2000);
    await checker.check('focus');
    await vi.advanceTimersByTimeAsync(3000);
    await checker.check('focus');
    signals.checkNow('channel-switch');
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS);
    expect(seen).toEqual(['restarting 4', 'restarting 3', 'restarting 2', 'restarting 1', 'restarting 0']);
    expect(deps.checkUpdate).toHaveBeenCalledTimes(1);
    expect(checker.getState()).toEqual({ kind: 'restarting', channel: 'beta', version: '2.0.0', secondsLeft: 0 });
  });

  it('keeps counting down when a check runs meanwhile', async () => {
    const checkUpdate = vi.fn().mockResolvedValueOnce({ version: '2.0.0' }).mockResolvedValue(null);
    const { checker, deps, launch } = setup({}, { checkUpdate });
    await launch();
    await vi.advanceTimersByTimeAsync(2000);
    await checker.check('focus');
    await vi.advanceTimersByTimeAsync(3000);
    expect(deps.restart).toHaveBeenCalledTimes(1);
  });
});

describe('an install that did not happen', () => {
  // Factories: each case needs mocks of its own, whose first call fails and whose later calls work.
  const failures: [string, () => Partial<UpdateCheckerDeps>, object][] = [
    [
      'the download fails',
      () => ({ installUpdate: vi.fn().mockRejectedValueOnce(new Error('download failed')).mockResolvedValue('2.0.0') }),
      { kind: 'error', message: 'download failed', reason: 'launch' },
    ],
    [
      'listening for progress fails',
      () => ({
        listenProgress: vi
          .fn()
          .mockRejectedValueOnce(new Error('no events'))
          .mockResolvedValue(() => {}),
      }),
      { kind: 'error', message: 'no events', reason: 'launch' },
    ],
    [
      'the channel had nothing to install',
      () => ({ installUpdate: vi.fn().mockResolvedValueOnce(null).mockResolvedValue('2.0.0') }),
      { kind: 'idle' },
    ],
  ];
  const marks: [string, Record<string, string>][] = [
    ['no earlier mark', {}],
    ['an earlier mark', { [LAST_INSTALL_KEY]: '1.5.0' }],
  ];

  const cases = failures.flatMap(([what, deps, state]) =>
    marks.map(([mark, stored]) => [what, mark, deps, state, stored] as const),
  );
  it.each(cases)(
    'when %s, with %s, keeps the mark and "Try again" does not install the same build',
    async (_, _mark, failing, state, stored) => {
      const { checker, deps, storage, launch } = setup(stored, { checkUpdate: offers('2.0.0'), ...failing() });
      await launch();
      expect(checker.getState()).toEqual(state);
      expect(storage.values.get(LAST_INSTALL_KEY)).toBe('2.0.0');

      const installs = vi.mocked(deps.installUpdate).mock.calls.length;
      await checker.retry();
      expect(deps.installUpdate).toHaveBeenCalledTimes(installs);
      expect(checker.getState()).toEqual({
        kind: 'stuck',
        channel: 'beta',
        headVersion: '2.0.0',
        runningVersion: RUNNING,
      });
    },
  );
});

describe('a failed check', () => {
  it('is shown once until a check works or the person checks again, and Dismiss sticks', async () => {
    const checkUpdate = vi.fn(async (): Promise<{ version: string } | null> => {
      throw new Error('Failed to fetch');
    });
    const { checker, launch } = setup({}, { checkUpdate });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const seen: string[] = [];
    checker.subscribe(() => seen.push(checker.getState().kind));
    await launch();
    expect(checker.getState()).toEqual({ kind: 'error', message: 'Failed to fetch', reason: 'launch' });

    // Focus after focus: the notice stays as it is, without flickering away and back.
    await checker.check('focus');
    await checker.check('focus');
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS);
    expect(checkUpdate).toHaveBeenCalledTimes(4);
    expect(seen).toEqual(['checking', 'error']);
    checker.dismiss();
    await checker.check('focus');
    expect(checker.getState()).toEqual({ kind: 'idle' });
    expect(warn).toHaveBeenCalledWith('[channels] update check failed again:', 'Failed to fetch');

    // The person asks: the check shows, and so does its failure.
    await checker.retry();
    expect(seen.slice(-2)).toEqual(['checking', 'error']);
    checker.dismiss();

    // A check that works ends the quiet: the next failure is news again.
    checkUpdate.mockResolvedValueOnce(null);
    await checker.check('focus');
    await checker.check('focus');
    expect(checker.getState()).toEqual({ kind: 'error', message: 'Failed to fetch', reason: 'focus' });
    warn.mockRestore();
  });
});
