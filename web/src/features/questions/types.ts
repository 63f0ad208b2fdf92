import type { TerminalProvider } from '../../lib/terminalTypes';

export type ProviderQuestionKind = 'permission' | 'elicitation' | 'question';
export type ProviderQuestionStatus = 'pending' | 'answered' | 'dismissed';

/** An agent's question as the inbox, the Captain panel and the question card show it. */
export interface ProviderQuestion {
  /** "provider:" and the event id. */
  id: string;
  eventId: string;
  terminalId: string;
  provider: TerminalProvider;
  kind: ProviderQuestionKind;
  title: string;
  body: string;
  command?: string;
  toolName?: string;
  /** RFC 3339 text, as the agent's event carried it. */
  occurredAt: string;
  /** The agent waits for the answer. */
  blocking: boolean;
  /** Answered with allow/deny or a form rather than free text. */
  structuredAnswer: boolean;
  requestedSchema?: Record<string, unknown>;
  status: ProviderQuestionStatus;
  answer?: string;
}
