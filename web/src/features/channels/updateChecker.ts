import type { BuildLine } from '../../lib/buildSettings';
import { errorText } from '../../lib/ipc';
import type { FileStore } from '../../lib/fileStore';
import {
  CHANNEL_KEY,
  type ChannelPointer,
  LAST_INSTALL_KEY,
  progressText,
  resolveChannel,
  STARTING_DOWNLOAD,
  type UpdateProgress,
} from './channels';
import type { ChannelSignals, CheckReason } from './channelSignals';

export type UpdateToastState =
  | { kind: 'idle' }
  | { kind: 'checking'; channel: string }
  | { kind: 'downloading'; channel: string; version: string; detail: string }
  | { kind: 'restarting'; channel: string; version: string; secondsLeft: number }
  | { kind: 'stuck'; channel: string; headVersion: string; runningVersion: string }
  | { kind: 'retired'; channel: string }
  | { kind: 'error'; message: string; reason: CheckReason | 'restart' };

export const CHECK_INTERVAL_MS = 900_000;
export const COUNTDOWN_SECONDS = 5;

// The checks nobody asked for in person: they run whenever the window regains focus (after every native
// box, the folder chooser, a context menu) and on the interval.
const UNASKED: ReadonlySet<CheckReason> = new Set(['launch', 'interval', 'focus']);

export interface UpdateCheckerDeps {
  /** updates.json */
  storage: FileStore;
  signals: ChannelSignals;
  downloadBaseUrl: string;
  /** The channel's pointer, or null when the server no longer publishes it. */
  lookupPointer: (base: string, channel: string) => Promise<ChannelPointer | null>;
  /** The version the channel offers when it differs from the running one, else null. */
  checkUpdate: (base: string, channel: string) => Promise<{ version: string } | null>;
  /** The version installed, or null when the channel had nothing to install after all. */
  installUpdate: (base: string, channel: string) => Promise<string | null>;
  listenProgress: (handler: (progress: UpdateProgress) => void) => Promise<() => void>;
  /** Relaunches inside the guarded transition; false when the user kept the running terminals. */
  restart: () => Promise<boolean>;
}

/**
 * Follows the channel's head: checks on launch, on a timer, on focus and on request, installs what the
 * channel offers, then counts down and restarts. One check at a time; the countdown outlives checks.
 */
export class UpdateChecker {
  readonly #deps: UpdateCheckerDeps;
  readonly #listeners = new Set<() => void>();
  #state: UpdateToastState = { kind: 'idle' };
  #app: { line: BuildLine; runningVersion: string } | null = null;
  #running = false;
  #interval: ReturnType<typeof setInterval> | null = null;
  #countdown: ReturnType<typeof setInterval> | null = null;
  #stopSignal: (() => void) | null = null;
  #started = false;
  #launched = false;
  // What the countdown restarts into. Once set, the running app has nothing left to check for: the
  // channel's head is what waits for the restart, and checking it would call it an install that failed.
  #installed: { channel: string; version: string } | null = null;
  // A failed check was shown and no check has worked since: unasked checks fail quietly, so the notice
  // neither comes back on every focus nor returns after "Dismiss".
  #failureShown = false;
  // The running check is one of those quiet ones, until it has heard from the channel.
  #quiet = false;

  constructor(deps: UpdateCheckerDeps) {
    this.#deps = deps;
  }

  readonly subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  readonly getState = (): UpdateToastState => this.#state;

  /** Begins listening for requests and the interval; the first check waits for `identify`. */
  start(): void {
    this.#started = true;
    this.#schedule();
  }

  /** The running app became known (or changed): checking can start. */
  identify(line: BuildLine, runningVersion: string): void {
    this.#app = { line, runningVersion };
    this.#schedule();
  }

  stop(): void {
    this.#started = false;
    this.#stopSignal?.();
    this.#stopSignal = null;
    if (this.#interval !== null) clearInterval(this.#interval);
    this.#interval = null;
    this.#stopCountdown();
  }

  #schedule(): void {
    if (!this.#started || this.#app === null || this.#interval !== null) return;
    this.#stopSignal = this.#deps.signals.onCheckNow((reason) => void this.check(reason));
    this.#interval = setInterval(() => void this.check('interval'), CHECK_INTERVAL_MS);
    if (this.#launched) return;
    this.#launched = true;
    void this.check('launch');
  }

  readonly dismiss = (): void => this.#set({ kind: 'idle' });

  readonly retry = (): Promise<void> => this.check('retry');

  async check(reason: CheckReason): Promise<void> {
    const app = this.#app;
    if (this.#running || app === null || !this.#started) return;
    // An installed update waits for its restart (counting down, or paused with "Restart now"); only the
    // person's own "Try again" after a failed restart checks again.
    if (this.#installed !== null && reason !== 'retry') return;
    this.#running = true;
    this.#quiet = this.#failureShown && UNASKED.has(reason);
    try {
      await this.#run(app);
    } catch (error) {
      if (this.#quiet) {
        console.warn('[channels] update check failed again:', errorText(error));
      } else {
        this.#failureShown = true;
        this.#set({ kind: 'error', message: errorText(error), reason });
      }
    } finally {
      this.#running = false;
      this.#quiet = false;
    }
  }

  async #run(app: { line: BuildLine; runningVersion: string }): Promise<void> {
    const { storage, signals, downloadBaseUrl: base } = this.#deps;
    const defaultChannel = app.line.defaultChannel;
    let channel = resolveChannel(app.line, await storage.get(CHANNEL_KEY));
    let retired: string | null = null;
    if (channel !== defaultChannel && (await this.#deps.lookupPointer(base, channel)) === null) {
      retired = channel;
      await storage.remove(CHANNEL_KEY);
      signals.identityChanged();
      channel = defaultChannel;
    }

    if (!this.#quiet) this.#set({ kind: 'checking', channel });
    const update = await this.#deps.checkUpdate(base, channel);
    // The channel answered: whatever fails from here on is news, and is shown.
    this.#failureShown = false;
    this.#quiet = false;
    if (update === null) {
      this.#set(retired === null ? { kind: 'idle' } : { kind: 'retired', channel: retired });
      return;
    }

    const previous = await storage.get(LAST_INSTALL_KEY);
    if (update.version === app.runningVersion || update.version === previous) {
      this.#set({ kind: 'stuck', channel, headVersion: update.version, runningVersion: app.runningVersion });
      return;
    }

    const version = update.version;
    this.#set({ kind: 'downloading', channel, version, detail: STARTING_DOWNLOAD });
    // Marked before the download: should the new build start and still report the old version, the
    // next check sees the mark and stops instead of installing the same build in a loop.
    await storage.set(LAST_INSTALL_KEY, version);
    // The mark stays whatever happens next: an install that failed part-way may have replaced the
    // program already, and installing the same build again over a half-applied one is the loop the
    // mark exists to stop. A later build on the channel is installed as usual.
    const stopListening = await this.#deps.listenProgress((progress) => {
      if (this.#state.kind === 'downloading') this.#set({ ...this.#state, detail: progressText(progress) });
    });
    let installed: string | null;
    try {
      installed = await this.#deps.installUpdate(base, channel);
    } finally {
      stopListening();
    }
    if (installed === null) {
      this.#set({ kind: 'idle' });
      return;
    }
    this.#startCountdown(channel, installed);
  }

  #startCountdown(channel: string, version: string): void {
    this.#stopCountdown();
    this.#installed = { channel, version };
    let secondsLeft = COUNTDOWN_SECONDS;
    this.#set({ kind: 'restarting', channel, version, secondsLeft });
    this.#countdown = setInterval(() => {
      secondsLeft -= 1;
      if (secondsLeft > 0) {
        this.#set({ kind: 'restarting', channel, version, secondsLeft });
        return;
      }
      this.#stopCountdown();
      void this.restartNow();
    }, 1000);
  }

  #stopCountdown(): void {
    if (this.#countdown !== null) clearInterval(this.#countdown);
    this.#countdown = null;
  }

  /** The countdown's end and the notice's "Restart now". */
  readonly restartNow = async (): Promise<void> => {
    this.#stopCountdown();
    try {
      const restarted = await this.#deps.restart();
      const installed = this.#installed;
      if (!restarted && installed !== null) this.#set({ kind: 'restarting', ...installed, secondsLeft: 0 });
    } catch (error) {
      this.#set({ kind: 'error', message: errorText(error), reason: 'restart' });
    }
  };

  #set(state: UpdateToastState): void {
    this.#state = state;
    for (const listener of [...this.#listeners]) listener();
  }
}
