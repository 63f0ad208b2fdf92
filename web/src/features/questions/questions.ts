// Turns an agent's hook event into the question the inbox and the Captain panel show, and the list
// operations the terminals controller applies to its questions. Pure: nothing here calls the desktop.
import { z } from 'zod';
import type { ProviderEventEnvelope } from '../../lib/terminalTypes';
import { normalizeProvider, providerLabel } from './providerLabel';
import type { ProviderQuestion } from './types';

// Lengths are in UTF-16 code units, the unit of the page's strings.
const TOOL_NAME_LIMIT = 120;
const COMMAND_LIMIT = 4000;
const PATH_LIMIT = 1000;
const ELICITATION_TITLE_LIMIT = 240;
const ELICITATION_BODY_LIMIT = 4000;
const TURN_TEXT_LIMIT = 16000;
const TRAILING_QUESTION_LIMIT = 4000;

// An agent's payload is free-form: a member of another kind than expected reads as absent rather than
// losing the whole question.
/** An agent's text, trimmed and cut to the limit; blank reads as absent. */
const agentText = (limit = Infinity) =>
  z
    .string()
    .trim()
    .min(1)
    .transform((text) => text.slice(0, limit))
    .optional()
    .catch(undefined);
const agentObject = z.record(z.string(), z.unknown()).optional().catch(undefined);

const eventSchema = z.record(z.string(), z.unknown()).catch({});
const permissionRequestSchema = z.object({
  tool_name: agentText(TOOL_NAME_LIMIT),
  toolName: agentText(TOOL_NAME_LIMIT),
  tool_input: agentObject,
  toolInput: agentObject,
});
const toolInputSchema = z.object({
  command: agentText(COMMAND_LIMIT),
  file_path: agentText(PATH_LIMIT),
  path: agentText(PATH_LIMIT),
});
const elicitationSchema = z.object({
  mode: agentText(),
  message: agentText(ELICITATION_TITLE_LIMIT),
  description: agentText(ELICITATION_BODY_LIMIT),
  requested_schema: agentObject,
  requestedSchema: agentObject,
});
const turnSchema = z.object({
  last_assistant_message: agentText(TURN_TEXT_LIMIT),
  text: agentText(TURN_TEXT_LIMIT),
});

export interface PermissionDescription {
  body: string;
  command?: string;
  toolName: string;
}

/** What a permission request asks for, from the agent's own event payload. */
export function describePermissionRequest(event: Record<string, unknown>): PermissionDescription {
  const request = permissionRequestSchema.parse(event);
  const toolName = request.tool_name ?? request.toolName ?? 'A tool';
  const input = toolInputSchema.parse(request.tool_input ?? request.toolInput ?? {});
  const command = input.command;
  if (command !== undefined) return { body: `${toolName} wants to run this command.`, command, toolName };
  const path = input.file_path ?? input.path;
  if (path !== undefined) return { body: `${toolName} wants to access ${path}.`, toolName };
  return { body: `${toolName} is waiting for your approval.`, toolName };
}

const FENCED_BLOCK = /```[\s\S]*?```/g;
const BLANK_LINES = /\n\s*\n/;

/** The question an agent's closing text ends with, if any. */
export function extractTrailingQuestion(text: string): string | undefined {
  const whole = text.trim();
  if (whole === '' || !whole.includes('?')) return undefined;
  const unfenced = whole.replace(FENCED_BLOCK, '');
  const pieces = unfenced
    .split(BLANK_LINES)
    .map((piece) => piece.trim())
    .filter((piece) => piece !== '');
  const asking = pieces.filter((piece) => piece.includes('?')).at(-1) ?? unfenced;
  const end = asking.lastIndexOf('?');
  if (end < 0) return undefined;
  const question = asking.slice(0, end + 1).trim();
  return question.length > 2 ? question.slice(-TRAILING_QUESTION_LIMIT) : undefined;
}

/** The question an agent's event raises, or undefined when it raises none. */
export function questionFromProviderEvent(envelope: ProviderEventEnvelope): ProviderQuestion | undefined {
  const provider = normalizeProvider(envelope.provider);
  const label = providerLabel(provider);
  const event = eventSchema.parse(envelope.event);
  const common = {
    id: `provider:${envelope.id}`,
    eventId: envelope.id,
    terminalId: envelope.terminal.id,
    provider,
    occurredAt: envelope.occurredAt,
    status: 'pending' as const,
  };
  switch (envelope.kind) {
    case 'input.permission-requested': {
      const { body, command, toolName } = describePermissionRequest(event);
      return {
        ...common,
        kind: 'permission',
        title: `${label} needs approval`,
        body,
        ...(command !== undefined ? { command } : {}),
        toolName,
        blocking: envelope.blocking,
        structuredAnswer: envelope.blocking,
      };
    }
    case 'input.elicitation-requested': {
      const elicitation = elicitationSchema.parse(event);
      // The agent runs its own browser flow for these.
      if (elicitation.mode === 'url') return undefined;
      const requestedSchema = elicitation.requested_schema ?? elicitation.requestedSchema;
      return {
        ...common,
        kind: 'elicitation',
        title: elicitation.message ?? `${label} has a question`,
        body: elicitation.description ?? 'Choose an answer so the terminal can continue.',
        ...(requestedSchema !== undefined ? { requestedSchema } : {}),
        blocking: envelope.blocking,
        structuredAnswer: envelope.blocking,
      };
    }
    case 'turn.completed': {
      const turn = turnSchema.parse(event);
      const text = turn.last_assistant_message ?? turn.text;
      const body = text === undefined ? undefined : extractTrailingQuestion(text);
      if (body === undefined) return undefined;
      return {
        ...common,
        kind: 'question',
        title: `${label} asked a question`,
        body,
        blocking: false,
        structuredAnswer: false,
      };
    }
    default:
      return undefined;
  }
}

function timeOf(question: ProviderQuestion): number {
  const time = Date.parse(question.occurredAt);
  // An unreadable time sorts as the oldest rather than poisoning the comparison.
  return Number.isNaN(time) ? -Infinity : time;
}

function newestFirst(a: ProviderQuestion, b: ProviderQuestion): number {
  const [ta, tb] = [timeOf(a), timeOf(b)];
  return ta === tb ? 0 : ta > tb ? -1 : 1;
}

/** The terminal's newest pending free-text question: the one a prompt typed in the terminal answers. */
export function latestOpenQuestion(questions: ProviderQuestion[], terminalId: string): ProviderQuestion | undefined {
  let latest: ProviderQuestion | undefined;
  for (const question of questions) {
    if (question.terminalId !== terminalId || question.status !== 'pending' || question.blocking) continue;
    if (latest === undefined || timeOf(question) > timeOf(latest)) latest = question;
  }
  return latest;
}

/** Marks the terminal's newest pending free-text question answered; a blocking one never counts. */
export function markLatestQuestionAnswered(
  questions: ProviderQuestion[],
  terminalId: string,
  answer = 'Answered in terminal',
): ProviderQuestion[] {
  const latest = latestOpenQuestion(questions, terminalId);
  if (latest === undefined) return questions;
  return questions.map((question) => (question === latest ? { ...question, status: 'answered', answer } : question));
}

/** Every pending question of the terminal becomes dismissed. */
export function dismissTerminalQuestions(questions: ProviderQuestion[], terminalId: string): ProviderQuestion[] {
  if (!questions.some((q) => q.terminalId === terminalId && q.status === 'pending')) return questions;
  return questions.map((question) =>
    question.terminalId === terminalId && question.status === 'pending'
      ? { ...question, status: 'dismissed' }
      : question,
  );
}

/**
 * Joins a fresh list from the desktop with the questions already held. A held question wins, so a local
 * answer or dismissal survives a refresh; a fetched question already settled is left out.
 */
export function mergeQuestions(
  fetched: ProviderQuestion[],
  held: ProviderQuestion[],
  settledEventIds: ReadonlySet<string>,
): ProviderQuestion[] {
  const byId = new Map<string, ProviderQuestion>();
  for (const question of fetched) if (!settledEventIds.has(question.eventId)) byId.set(question.id, question);
  for (const question of held) byId.set(question.id, question);
  return [...byId.values()].sort(newestFirst);
}
