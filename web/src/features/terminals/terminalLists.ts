// Small pure pieces of the terminals controller: list merges, the settled-event memory and the texts it
// sends or shows.
import type { TerminalSummary } from '../../lib/terminalTypes';
import type { CaptainMessage } from './controllerTypes';

function newestFirst(a: TerminalSummary, b: TerminalSummary): number {
  return b.updatedAt - a.updatedAt;
}

/**
 * Joins what a refresh fetched with what events brought meanwhile: a held summary at least as new as the
 * fetched one stays, so a refresh that started before an event never rolls it back.
 */
export function mergeTerminals(fetched: TerminalSummary[], held: TerminalSummary[]): TerminalSummary[] {
  const byId = new Map<string, TerminalSummary>();
  for (const terminal of fetched) byId.set(terminal.id, terminal);
  for (const terminal of held) {
    const other = byId.get(terminal.id);
    if (other === undefined || terminal.updatedAt >= other.updatedAt) byId.set(terminal.id, terminal);
  }
  return [...byId.values()].sort(newestFirst);
}

/** Puts a summary first in place of any older copy, then keeps the list newest first. */
export function upsertTerminal(terminals: TerminalSummary[], terminal: TerminalSummary): TerminalSummary[] {
  return [terminal, ...terminals.filter((held) => held.id !== terminal.id)].sort(newestFirst);
}

export const SETTLED_LIMIT = 4096;

/** The events already answered or dismissed, oldest first, so a refresh does not bring their questions back. */
export class SettledIds {
  readonly #ids = new Set<string>();

  constructor(private readonly limit = SETTLED_LIMIT) {}

  add(eventId: string): void {
    this.#ids.add(eventId);
    for (const oldest of this.#ids) {
      if (this.#ids.size <= this.limit) break;
      this.#ids.delete(oldest);
    }
  }

  has(eventId: string): boolean {
    return this.#ids.has(eventId);
  }

  clear(): void {
    this.#ids.clear();
  }

  /** The set itself, for reading only. */
  view(): ReadonlySet<string> {
    return this.#ids;
  }
}

const ESC = '\u001b';

/**
 * Text typed into an agent's prompt as one paste: the agent takes line ends inside it literally instead of
 * submitting early, and the final carriage return submits the whole answer.
 */
export function bracketedPasteInput(text: string): string {
  return `${ESC}[200~${text.replace(/\r\n?/g, '\n')}${ESC}[201~\r`;
}

export function captainMessage(
  terminalId: string,
  role: CaptainMessage['role'],
  text: string,
  createdAt = Date.now(),
): CaptainMessage {
  const random = Math.random().toString(36).slice(2, 8);
  return { id: `${role}-${Date.now()}-${random}`, terminalId, role, text, createdAt };
}
