import type { BuildLine } from '../../lib/buildSettings';
import type { FileStore } from '../../lib/fileStore';
import { CHANNEL_KEY, isBetaFollowable, isChannelName, resolveChannel } from './channels';
import type { ChannelSignals } from './channelSignals';

export interface RunningApp {
  line: BuildLine;
  productName: string;
  version: string;
}

export interface ChannelSnapshot {
  /** The app identity and the stored channel have been read. */
  ready: boolean;
  line: BuildLine;
  productName: string;
  runningVersion: string;
  /** The followed channel. */
  channel: string;
  isDefault: boolean;
}

export interface ChannelStoreOptions {
  /** updates.json */
  storage: FileStore;
  readIdentity: () => Promise<RunningApp>;
  signals: ChannelSignals;
  /** The build's own line, used until the identity says otherwise. */
  initialLine: BuildLine;
}

export const STABLE_ONLY =
  'The stable app follows the stable channel only. Install Zentravo Beta to follow other channels.';

/** Which app runs and which release channel it follows, kept in updates.json. */
export class ChannelStore {
  readonly #options: ChannelStoreOptions;
  readonly #listeners = new Set<() => void>();
  #snapshot: ChannelSnapshot;
  // Loads may overlap (a switch right after launch); only the latest may land.
  #generation = 0;
  #stopSignal: (() => void) | null = null;

  constructor(options: ChannelStoreOptions) {
    this.#options = options;
    this.#snapshot = {
      ready: false,
      line: options.initialLine,
      productName: 'Zentravo Beta',
      runningVersion: 'dev',
      channel: options.initialLine.defaultChannel,
      isDefault: true,
    };
  }

  readonly subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  readonly getSnapshot = (): ChannelSnapshot => this.#snapshot;

  start(): void {
    this.#stopSignal ??= this.#options.signals.onIdentityChanged(() => void this.load());
    void this.load();
  }

  stop(): void {
    this.#stopSignal?.();
    this.#stopSignal = null;
    this.#generation++;
  }

  async load(): Promise<void> {
    const generation = ++this.#generation;
    const { storage, readIdentity } = this.#options;
    let identity: RunningApp;
    let stored: string | null;
    try {
      [identity, stored] = await Promise.all([readIdentity(), storage.get(CHANNEL_KEY)]);
    } catch (error) {
      // Without the identity the store stays as it was and the sign-in keeps the build's own line.
      console.error('[channels] reading the app identity failed', error);
      return;
    }
    if (generation !== this.#generation) return;
    const storedChannel = stored !== null && isChannelName(stored.trim()) ? stored : null;
    this.#set({
      ready: true,
      line: identity.line,
      productName: identity.productName,
      runningVersion: identity.version,
      ...this.#following(identity.line, storedChannel),
    });
  }

  readonly switchChannel = async (name: string): Promise<void> => {
    const { line } = this.#snapshot;
    if (line.line !== 'beta') throw new Error(STABLE_ONLY);
    if (!isBetaFollowable(name)) throw new Error(`${name} is not a channel the Beta app can follow`);
    if (name === line.defaultChannel) await this.#options.storage.remove(CHANNEL_KEY);
    else if (!isChannelName(name)) throw new Error(`Refusing to persist invalid channel: ${name}`);
    else await this.#options.storage.set(CHANNEL_KEY, name);
    this.#switched(name);
  };

  readonly backToDefault = async (): Promise<void> => {
    await this.#options.storage.remove(CHANNEL_KEY);
    this.#switched(this.#snapshot.line.defaultChannel);
  };

  #switched(channel: string): void {
    this.#set({ ...this.#snapshot, ...this.#following(this.#snapshot.line, channel) });
    this.#options.signals.identityChanged();
    this.#options.signals.checkNow('channel-switch');
  }

  #following(line: BuildLine, stored: string | null): Pick<ChannelSnapshot, 'channel' | 'isDefault'> {
    const channel = resolveChannel(line, stored);
    return { channel, isDefault: channel === line.defaultChannel };
  }

  #set(snapshot: ChannelSnapshot): void {
    this.#snapshot = snapshot;
    for (const listener of [...this.#listeners]) listener();
  }
}
