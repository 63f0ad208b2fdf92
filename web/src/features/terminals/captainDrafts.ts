// What a person has typed into each terminal's Captain composer and not sent yet. It lives with the
// workspace's terminals model rather than with the composer, so a visit to the inbox, another terminal or
// another screen and back finds the text where it was left.
import { useSyncExternalStore } from 'react';

export interface CaptainDraft {
  text: string;
  /** A prompt from this composer is on its way to the agent. */
  sending: boolean;
}

const EMPTY: CaptainDraft = { text: '', sending: false };

/** What stays of a draft once `sent` reached the agent: only what was typed after it, or all of it. */
export function draftAfterSend(current: string, sent: string): string {
  // The send took the draft as it was; text typed while it was out was added after it. Text changed in
  // the middle is not guessed at: the person decides what to keep.
  if (!current.startsWith(sent)) return current;
  return current.slice(sent.length).replace(/^\s+/, '');
}

export class CaptainDrafts {
  readonly #drafts = new Map<string, CaptainDraft>();
  readonly #listeners = new Set<() => void>();

  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  get(terminalId: string): CaptainDraft {
    return this.#drafts.get(terminalId) ?? EMPTY;
  }

  #put(terminalId: string, draft: CaptainDraft): void {
    if (draft.text === '' && !draft.sending) this.#drafts.delete(terminalId);
    else this.#drafts.set(terminalId, draft);
    for (const listener of [...this.#listeners]) listener();
  }

  setText(terminalId: string, text: string): void {
    this.#put(terminalId, { ...this.get(terminalId), text });
  }

  /**
   * Sends the draft through `send` unless one is already on its way; on success the sent text leaves the
   * draft and anything typed meanwhile stays. A failure leaves the draft for another try and rejects.
   */
  async send(terminalId: string, send: (text: string) => Promise<void>): Promise<void> {
    const draft = this.get(terminalId);
    if (draft.sending) return;
    const sent = draft.text;
    this.#put(terminalId, { text: sent, sending: true });
    let delivered = false;
    try {
      await send(sent);
      delivered = true;
    } finally {
      const now = this.get(terminalId).text;
      this.#put(terminalId, { text: delivered ? draftAfterSend(now, sent) : now, sending: false });
    }
  }

  /** Another account's or workspace's terminals: nothing typed for these may show there. */
  clear(): void {
    this.#drafts.clear();
    for (const listener of [...this.#listeners]) listener();
  }
}

/** One terminal's draft, kept current. */
export function useCaptainDraft(drafts: CaptainDrafts, terminalId: string): CaptainDraft {
  return useSyncExternalStore(drafts.subscribe, () => drafts.get(terminalId));
}
