import { isDesktop } from './ipc';
import * as plugin from './plugins/deepLink';

/** URLs that open the app: the one it started with and each one that reaches it while running. */
export interface DeepLinkSource {
  getInitialUrl: () => Promise<string | null>;
  /** Returns the function that ends the subscription. */
  subscribe: (handler: (url: string) => void) => () => void;
}

/** Takes a URL away from everyone else when it returns true. */
export type DeepLinkClaim = (url: string) => boolean;

export interface DeepLinkPlugin {
  getCurrent: () => Promise<string[] | null>;
  onOpenUrl: (handler: (urls: string[]) => void) => Promise<() => void>;
}

/**
 * The one listener on the desktop's deep-link event, shared by every source, so each URL is offered to
 * the waiting browser sign-in exactly once before any source's handlers see it.
 */
export class DeepLinkHub {
  readonly #plugin: DeepLinkPlugin;
  readonly #desktop: () => boolean;
  readonly #handlers = new Set<(url: string) => void>();
  #claim: DeepLinkClaim | null = null;
  // Set while the native listener is registered or on its way; cleared when the last handler leaves.
  #registration: Promise<(() => void) | null> | null = null;

  constructor(deepLinkPlugin: DeepLinkPlugin = plugin, desktop: () => boolean = isDesktop) {
    this.#plugin = deepLinkPlugin;
    this.#desktop = desktop;
  }

  setClaim(claim: DeepLinkClaim | null): void {
    this.#claim = claim;
  }

  async initialUrl(): Promise<string | null> {
    if (!this.#desktop()) return null;
    return (await this.#plugin.getCurrent())?.[0] ?? null;
  }

  subscribe(handler: (url: string) => void): () => void {
    if (!this.#desktop()) return () => {};
    // Each subscription gets its own entry, so one handler subscribed twice is called twice.
    const entry = (url: string) => handler(url);
    this.#handlers.add(entry);
    this.#registration ??= this.#plugin
      .onOpenUrl((urls) => urls.forEach((url) => this.#dispatch(url)))
      .catch((error: unknown) => {
        console.error('[deep link] listening for links failed', error);
        this.#registration = null;
        return null;
      });
    return () => {
      if (!this.#handlers.delete(entry) || this.#handlers.size > 0) return;
      const registration = this.#registration;
      this.#registration = null;
      // Ended before the registration completed: end it as soon as it does.
      void registration?.then((stop) => stop?.());
    };
  }

  #dispatch(url: string): void {
    if (this.#claim?.(url)) return;
    for (const handler of [...this.#handlers]) handler(url);
  }
}

const hub = new DeepLinkHub();

/** Lets the waiting browser sign-in see each incoming URL first; null when nothing waits. */
export function setPendingSignInClaim(claim: DeepLinkClaim | null): void {
  hub.setClaim(claim);
}

export function createDeepLinkSource(source: DeepLinkHub = hub): DeepLinkSource {
  return {
    getInitialUrl: () => source.initialUrl(),
    subscribe: (handler) => source.subscribe(handler),
  };
}
