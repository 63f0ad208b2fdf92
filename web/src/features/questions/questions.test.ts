import { describe, expect, it } from 'vitest';
import type { ProviderEventEnvelope } from '../../lib/terminalTypes';
import { providerLabel } from './providerLabel';
import {
  describePermissionRequest,
  dismissTerminalQuestions,
  extractTrailingQuestion,
  markLatestQuestionAnswered,
  mergeQuestions,
  questionFromProviderEvent,
} from './questions';
import type { ProviderQuestion } from './types';

function envelope(kind: string, event: unknown, more: Partial<ProviderEventEnvelope> = {}): ProviderEventEnvelope {
  return {
    schema: 'zentravo.provider-event.v1',
    id: 'e1',
    occurredAt: '2026-12-13T04:00:00Z',
    provider: 'claude-code',
    kind,
    blocking: true,
    terminal: { id: 't1', scopeId: 's', workspaceId: 'w' },
    event,
    ...more,
  };
}

describe('providerLabel', () => {
  it.each([
    ['claude-code', 'Claude Code'],
    ['codex', 'Codex'],
    ['cursor', 'Cursor'],
    ['kimi-code', 'Kimi Code'],
    ['shell', 'Terminal'],
    ['emacs', 'Terminal'],
  ])('%s → %s', (provider, label) => expect(providerLabel(provider)).toBe(label));
});

describe('describePermissionRequest', () => {
  const long = 'x'.repeat(4100);
  it.each([
    ['nothing known', {}, { body: 'A tool is waiting for your approval.', toolName: 'A tool' }],
    ['blank tool name', { tool_name: '   ' }, { body: 'A tool is waiting for your approval.', toolName: 'A tool' }],
    [
      'camel-case fallbacks',
      { toolName: ' Edit ', toolInput: { path: ' /a/b ' } },
      { body: 'Edit wants to access /a/b.', toolName: 'Edit' },
    ],
    [
      'a file path only',
      { tool_name: 'Write', tool_input: { file_path: '/tmp/x' } },
      { body: 'Write wants to access /tmp/x.', toolName: 'Write' },
    ],
    [
      'a command wins over a path',
      { tool_name: 'Bash', tool_input: { command: ' rm -rf build ', file_path: '/tmp/x' } },
      { body: 'Bash wants to run this command.', command: 'rm -rf build', toolName: 'Bash' },
    ],
    [
      'a long command is cut',
      { tool_name: 'Bash', tool_input: { command: long } },
      { body: 'Bash wants to run this command.', command: long.slice(0, 4000), toolName: 'Bash' },
    ],
    [
      'a long tool name is cut',
      { tool_name: 'T'.repeat(130) },
      { body: `${'T'.repeat(120)} is waiting for your approval.`, toolName: 'T'.repeat(120) },
    ],
    [
      'tool input that is a list is ignored',
      { tool_input: [{ command: 'ls' }] },
      { body: 'A tool is waiting for your approval.', toolName: 'A tool' },
    ],
  ])('%s', (_name, event, described) => expect(describePermissionRequest(event)).toEqual(described));
});

describe('extractTrailingQuestion', () => {
  it.each([
    ['no question mark', 'All done.', undefined],
    [
      'the asking paragraph of three',
      'I changed the parser.\n\nShall I also update the tests?\n\nThanks.',
      'Shall I also update the tests?',
    ],
    ['blank line holding spaces splits too', 'Done.\n  \t\nOK to push?', 'OK to push?'],
    ['only a fenced "?"', 'Here:\n```\nwhat?\n```\nDone.', undefined],
    ['fence removed before cutting', 'Is this right?\n```\nx?\n```', 'Is this right?'],
    ['an unpaired fence stays', 'See ``` then ok?', 'See ``` then ok?'],
    ['text after the last "?" is cut', 'Merge now? Or later? I can wait', 'Merge now? Or later?'],
    ['three units', 'ok?', 'ok?'],
    ['two units', 'k?', undefined],
  ])('%s', (_name, text, question) => expect(extractTrailingQuestion(text)).toBe(question));

  it('keeps the last 4000 units of a long question', () => {
    const sentence = `${'a'.repeat(4999)}?`;
    expect(extractTrailingQuestion(sentence)).toBe(sentence.slice(-4000));
  });
});

describe('questionFromProviderEvent', () => {
  const common = {
    id: 'provider:e1',
    eventId: 'e1',
    terminalId: 't1',
    occurredAt: '2026-12-13T04:00:00Z',
    status: 'pending',
  };

  it.each([
    [
      'a permission',
      envelope('input.permission-requested', { tool_name: 'Bash', tool_input: { command: 'make' } }),
      {
        ...common,
        provider: 'claude-code',
        kind: 'permission',
        title: 'Claude Code needs approval',
        body: 'Bash wants to run this command.',
        command: 'make',
        toolName: 'Bash',
        blocking: true,
        structuredAnswer: true,
      },
    ],
    [
      'an unknown provider becomes a shell',
      envelope('input.permission-requested', {}, { provider: 'vim', blocking: false }),
      {
        ...common,
        provider: 'shell',
        kind: 'permission',
        title: 'Terminal needs approval',
        body: 'A tool is waiting for your approval.',
        toolName: 'A tool',
        blocking: false,
        structuredAnswer: false,
      },
    ],
    [
      'an elicitation with its texts and schema',
      envelope('input.elicitation-requested', {
        message: ' Pick one ',
        description: 'Which branch?',
        requested_schema: { type: 'object' },
        requestedSchema: { type: 'ignored' },
      }),
      {
        ...common,
        provider: 'claude-code',
        kind: 'elicitation',
        title: 'Pick one',
        body: 'Which branch?',
        requestedSchema: { type: 'object' },
        blocking: true,
        structuredAnswer: true,
      },
    ],
    [
      'an elicitation without texts',
      envelope('input.elicitation-requested', { requestedSchema: { type: 'object' } }, { provider: 'codex' }),
      {
        ...common,
        provider: 'codex',
        kind: 'elicitation',
        title: 'Codex has a question',
        body: 'Choose an answer so the terminal can continue.',
        requestedSchema: { type: 'object' },
        blocking: true,
        structuredAnswer: true,
      },
    ],
    ['a URL elicitation', envelope('input.elicitation-requested', { mode: '  url ' }), undefined],
    [
      'a completed turn ending in a question',
      envelope(
        'turn.completed',
        { last_assistant_message: 'Built it.\n\nShip it?' },
        { blocking: true, provider: 'cursor' },
      ),
      {
        ...common,
        provider: 'cursor',
        kind: 'question',
        title: 'Cursor asked a question',
        body: 'Ship it?',
        blocking: false,
        structuredAnswer: false,
      },
    ],
    [
      'a completed turn falls back to its text',
      envelope('turn.completed', { last_assistant_message: '  ', text: 'Ready?' }, { provider: 'kimi-code' }),
      {
        ...common,
        provider: 'kimi-code',
        kind: 'question',
        title: 'Kimi Code asked a question',
        body: 'Ready?',
        blocking: false,
        structuredAnswer: false,
      },
    ],
    ['a completed turn without a question', envelope('turn.completed', { last_assistant_message: 'Done.' }), undefined],
    ['a submitted prompt', envelope('turn.prompt-submitted', { prompt: 'why?' }), undefined],
    ['an event that is not an object', envelope('turn.completed', 'what?'), undefined],
  ])('%s', (_name, input, question) => expect(questionFromProviderEvent(input)).toEqual(question));
});

function question(id: string, more: Partial<ProviderQuestion> = {}): ProviderQuestion {
  return {
    id: `provider:${id}`,
    eventId: id,
    terminalId: 't1',
    provider: 'codex',
    kind: 'question',
    title: 'Codex asked a question',
    body: '?',
    occurredAt: '2026-12-13T04:00:00Z',
    blocking: false,
    structuredAnswer: false,
    status: 'pending',
    ...more,
  };
}

const states = (questions: ProviderQuestion[]) =>
  questions.map((q) => `${q.eventId}:${q.status}${q.answer ? `=${q.answer}` : ''}`);

describe('question list operations', () => {
  const list = [
    question('old', { occurredAt: '2026-12-13T04:00:00Z' }),
    question('new', { occurredAt: '2026-12-13T05:00:00+01:00' }),
    question('newer-blocking', { occurredAt: '2026-12-13T06:00:00Z', blocking: true, kind: 'permission' }),
    question('other-terminal', { occurredAt: '2026-12-13T07:00:00Z', terminalId: 't2' }),
    question('done', { occurredAt: '2026-12-13T08:00:00Z', status: 'answered' }),
  ];

  it('marks only the newest pending free-text question of the terminal answered', () => {
    // "new" is 04:00Z written with an offset: at equal times the earliest in the list wins.
    expect(states(markLatestQuestionAnswered(list, 't1'))).toEqual([
      'old:answered=Answered in terminal',
      'new:pending',
      'newer-blocking:pending',
      'other-terminal:pending',
      'done:answered',
    ]);
    const later = list.map((q) => (q.eventId === 'new' ? { ...q, occurredAt: '2026-12-13T04:30:00Z' } : q));
    expect(states(markLatestQuestionAnswered(later, 't1', 'yes'))).toEqual([
      'old:pending',
      'new:answered=yes',
      'newer-blocking:pending',
      'other-terminal:pending',
      'done:answered',
    ]);
  });

  it('leaves the list alone when the terminal has nothing pending to answer', () => {
    expect(markLatestQuestionAnswered(list, 't9')).toBe(list);
  });

  it('dismisses every pending question of one terminal, blocking ones included', () => {
    expect(states(dismissTerminalQuestions(list, 't1'))).toEqual([
      'old:dismissed',
      'new:dismissed',
      'newer-blocking:dismissed',
      'other-terminal:pending',
      'done:answered',
    ]);
  });

  it('merges a refresh: held wins, settled fetched ones drop, newest first', () => {
    const fetched = [
      question('a', { occurredAt: '2026-12-13T01:00:00Z' }),
      question('b', { occurredAt: '2026-12-13T03:00:00Z' }),
      question('settled', { occurredAt: '2026-12-13T02:00:00Z' }),
      question('settled-held', { occurredAt: '2026-12-13T02:30:00Z' }),
    ];
    const held = [
      question('a', { occurredAt: '2026-12-13T01:00:00Z', status: 'dismissed' }),
      question('local', { occurredAt: '2026-12-13T04:00:00Z' }),
      question('settled-held', { occurredAt: '2026-12-13T02:30:00Z', status: 'answered' }),
    ];
    expect(states(mergeQuestions(fetched, held, new Set(['settled', 'settled-held'])))).toEqual([
      'local:pending',
      'b:pending',
      'settled-held:answered',
      'a:dismissed',
    ]);
  });
});
