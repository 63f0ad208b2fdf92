// The chosen backend, its stored form, the sheet's visibility and a link that asked to switch. Framework-free
// so its rules are tested without a page; `EnvironmentProvider` subscribes to it.
import { type AppLink, parseAppLink } from './appLink';
import type { PresetName } from './presets';
import {
  ENVIRONMENT_KEY,
  type EnvironmentSelection,
  type ResolvedEnvironment,
  parseStoredSelection,
  resolveEnvironment,
} from './selection';

export type EnvironmentLink = Extract<AppLink, { kind: 'environment' }>;

/** settings.json as this store uses it. */
export interface SettingsStorage {
  get: (key: string) => Promise<string | null>;
  set: (key: string, value: string) => Promise<void>;
}

/** Where links that open the app come from. */
export interface LinkSource {
  getInitialUrl: () => Promise<string | null>;
  subscribe: (handler: (url: string) => void) => () => void;
}

export interface EnvironmentState {
  ready: boolean;
  environment: ResolvedEnvironment;
  sheetOpen: boolean;
  pendingLink: EnvironmentLink | null;
}

export interface EnvironmentStoreOptions {
  storage: SettingsStorage;
  defaultPreset: PresetName;
  links: LinkSource | null;
  log?: (message: string, error: unknown) => void;
}

export class EnvironmentStore {
  #state: EnvironmentState;
  readonly #options: EnvironmentStoreOptions;
  readonly #listeners = new Set<() => void>();
  #generation = 0;
  #unsubscribe: (() => void) | null = null;

  constructor(options: EnvironmentStoreOptions) {
    this.#options = options;
    this.#state = {
      ready: false,
      environment: resolveEnvironment({ preset: options.defaultPreset }),
      sheetOpen: false,
      pendingLink: null,
    };
  }

  readonly subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  readonly getState = (): EnvironmentState => this.#state;

  #update(change: Partial<EnvironmentState>): void {
    this.#state = { ...this.#state, ...change };
    for (const listener of [...this.#listeners]) listener();
  }

  /** Reads the stored choice and starts listening for environment links; `stop` undoes it. */
  start(): void {
    const generation = ++this.#generation;
    void this.#load(generation);
    const links = this.#options.links;
    if (!links) return;
    this.#unsubscribe = links.subscribe((url) => this.#offer(url));
    links.getInitialUrl().then(
      (url) => {
        if (url && generation === this.#generation) this.#offer(url);
      },
      (error: unknown) => this.#log('could not read the link the app was opened with', error),
    );
  }

  stop(): void {
    this.#generation++;
    this.#unsubscribe?.();
    this.#unsubscribe = null;
  }

  #log(message: string, error: unknown): void {
    (this.#options.log ?? ((text, cause) => console.error(`[environment] ${text}`, cause)))(message, error);
  }

  async #load(generation: number): Promise<void> {
    let text: string | null = null;
    try {
      text = await this.#options.storage.get(ENVIRONMENT_KEY);
    } catch (error) {
      // An unreadable settings file must not keep the window on its loading screen: the default backend
      // serves until the person picks one, and the file is rewritten then.
      this.#log('could not read settings.json; using the default backend', error);
    }
    if (generation !== this.#generation || this.#state.ready) return;
    const stored = parseStoredSelection(text);
    this.#update({ ready: true, ...(stored ? { environment: resolveEnvironment(stored) } : {}) });
  }

  #offer(url: string): void {
    const link = parseAppLink(url);
    if (link?.kind !== 'environment') return;
    this.#update({ pendingLink: link, sheetOpen: true });
  }

  /** Stores the selection, then makes it current; a failed write changes nothing and reaches the caller. */
  async setSelection(selection: EnvironmentSelection): Promise<void> {
    await this.#options.storage.set(ENVIRONMENT_KEY, JSON.stringify(selection));
    this.#update({ environment: resolveEnvironment(selection), ready: true });
  }

  openSheet = (): void => this.#update({ sheetOpen: true });
  closeSheet = (): void => this.#update({ sheetOpen: false });
  /** The shortcut only toggles; a link that asked for the sheet stays until the sheet is dismissed. */
  toggleSheet = (): void => this.#update({ sheetOpen: !this.#state.sheetOpen });
  clearPendingLink = (): void => this.#update({ pendingLink: null });
}
