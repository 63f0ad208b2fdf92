/** Why a check runs; the notice keeps it so "Try again" after a failed restart can say what failed. */
export type CheckReason = 'launch' | 'interval' | 'focus' | 'channel-switch' | 'retry';

type Listener<T> = (value: T) => void;

/**
 * What ties the channel store to the update checker without either holding the other: the store asks for
 * a check after a switch, and the checker tells the store to read the followed channel again after it
 * dropped a channel the server no longer publishes.
 */
export class ChannelSignals {
  readonly #identity = new Set<Listener<void>>();
  readonly #checks = new Set<Listener<CheckReason>>();

  identityChanged(): void {
    for (const listener of [...this.#identity]) listener();
  }

  checkNow(reason: CheckReason): void {
    for (const listener of [...this.#checks]) listener(reason);
  }

  onIdentityChanged(listener: () => void): () => void {
    this.#identity.add(listener);
    return () => this.#identity.delete(listener);
  }

  onCheckNow(listener: (reason: CheckReason) => void): () => void {
    this.#checks.add(listener);
    return () => this.#checks.delete(listener);
  }
}
