// The Captain chat's timeline: the terminal's own messages and questions, oldest first.
import type { CaptainMessage, ProviderQuestion } from '../controllerTypes';

export type CaptainItem =
  | { kind: 'message'; at: number; message: CaptainMessage }
  | { kind: 'question'; at: number; question: ProviderQuestion };

function questionTime(occurredAt: string): number {
  const at = Date.parse(occurredAt);
  return Number.isNaN(at) ? 0 : at;
}

/** At equal times a message comes before a question: the sort is stable and messages are listed first. */
export function captainItems(
  terminalId: string,
  messages: CaptainMessage[],
  questions: ProviderQuestion[],
): CaptainItem[] {
  const items: CaptainItem[] = [
    ...messages
      .filter((message) => message.terminalId === terminalId)
      .map((message): CaptainItem => ({ kind: 'message', at: message.createdAt, message })),
    ...questions
      .filter((question) => question.terminalId === terminalId)
      .map((question): CaptainItem => ({ kind: 'question', at: questionTime(question.occurredAt), question })),
  ];
  return items.sort((a, b) => a.at - b.at);
}
