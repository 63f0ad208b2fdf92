import { describe, expect, it } from 'vitest';
import type { TerminalSummary } from '../../../lib/terminalTypes';
import type { CaptainMessage, ProviderQuestion } from '../controllerTypes';
import { captainItems } from './captainItems';
import { createSendChain } from './sendChain';
import { headerActions, surfaceOverlay } from './surfaceRules';
import { isHomeFolder } from '../views/terminalViewModel';

type Fields = Partial<TerminalSummary>;
const base: Fields = {
  provider: 'claude-code',
  status: 'exited',
  providerSessionEstablished: false,
  resumeCapabilityVerified: false,
  exitCode: 0,
};
const summary = (more: Fields) => ({ ...base, ...more }) as TerminalSummary;

describe('the pane overlay', () => {
  it.each<[string, Fields, unknown]>([
    ['starting', { status: 'starting' }, { kind: 'pill', tone: 'plain', text: 'Starting terminal…' }],
    [
      'unknown beats the shell rule',
      { status: 'unknown', provider: 'shell' },
      { kind: 'pill', tone: 'amber', text: 'Recovery needed · use Discard & start new above' },
    ],
    [
      'failed with a process',
      { status: 'failed', processId: 42 },
      { kind: 'pill', tone: 'amber', text: 'Provider process did not stop · use Stop process above' },
    ],
    [
      'failed without one',
      { status: 'failed' },
      { kind: 'pill', tone: 'amber', text: 'Needs attention · use the recovery control above' },
    ],
    [
      'a stopped shell',
      { status: 'stopped', provider: 'shell' },
      { kind: 'pill', tone: 'plain', text: 'Legacy shell terminals cannot be reopened' },
    ],
    ['a running shell', { status: 'running', provider: 'shell' }, null],
    ['an exited agent', { status: 'exited', provider: 'codex' }, { kind: 'reopen', text: 'Reopen Codex to type' }],
    ['an archived agent', { status: 'archived' }, { kind: 'reopen', text: 'Reopen Claude Code to type' }],
    ['a running agent', { status: 'running' }, null],
  ])('%s', (_, fields, overlay) => {
    expect(surfaceOverlay(summary(fields))).toEqual(overlay);
  });
});

describe('the header actions', () => {
  const resumable = { providerSessionEstablished: true, resumeCapabilityVerified: true };
  it.each<[string, Fields, unknown]>([
    ['running', { status: 'running', processId: 1 }, { kind: 'archive' }],
    ['starting', { status: 'starting' }, { kind: 'archive' }],
    ['unknown', { status: 'unknown' }, { kind: 'discard' }],
    ['a stuck process', { status: 'failed', processId: 7 }, { kind: 'stop-process' }],
    ['an exited shell', { provider: 'shell' }, { kind: 'legacy' }],
    [
      'resumable, exit 1',
      { ...resumable, exitCode: 1 },
      { kind: 'resume', startNew: true, reopenLabel: 'Retry resume' },
    ],
    [
      'resumable, failed, no process',
      { ...resumable, status: 'failed' },
      { kind: 'resume', startNew: true, reopenLabel: 'Retry resume' },
    ],
    ['resumable, exit 0', resumable, { kind: 'resume', startNew: true, reopenLabel: 'Resume session' }],
    [
      'resumable, no exit code',
      { ...resumable, exitCode: null },
      { kind: 'resume', startNew: true, reopenLabel: 'Resume session' },
    ],
    [
      'session not verified',
      { providerSessionEstablished: true, exitCode: 1 },
      { kind: 'resume', startNew: true, reopenLabel: 'Reopen' },
    ],
    ['no session', {}, { kind: 'resume', startNew: false, reopenLabel: 'Reopen' }],
  ])('%s', (_, fields, actions) => {
    expect(headerActions(summary(fields))).toEqual(actions);
  });
});

describe('the home folder', () => {
  it.each<[string, string | null, boolean]>([
    [' ~ ', null, true],
    ['/home/ann/', '/home/ann', true],
    ['C:\\Users\\ann\\', 'C:/Users/ann', true],
    ['/home/ann/src', '/home/ann', false],
    ['/home/Ann', '/home/ann', false],
    ['/home/ann', null, false],
  ])('%j with home %j', (path, home, expected) => {
    expect(isHomeFolder(path, home)).toBe(expected);
  });
});

describe('the Captain timeline', () => {
  const message = (id: string, createdAt: number, terminalId = 't1'): CaptainMessage => ({
    id,
    terminalId,
    role: 'user',
    text: id,
    createdAt,
  });
  const question = (id: string, occurredAt: string, terminalId = 't1') =>
    ({ id, terminalId, occurredAt }) as ProviderQuestion;
  const ids = (items: ReturnType<typeof captainItems>) =>
    items.map((i) => (i.kind === 'message' ? i.message.id : i.question.id));

  it('puts the message first at equal times, an unreadable time first of all, and leaves other terminals out', () => {
    const at = Date.parse('2026-12-13T04:00:00Z');
    const items = captainItems(
      't1',
      [message('late', at + 5), message('same', at), message('elsewhere', 0, 't2')],
      [question('q-same', '2026-12-13T04:00:00Z'), question('q-bad', 'not a time'), question('q-other', '2026', 't2')],
    );
    expect(ids(items)).toEqual(['q-bad', 'same', 'q-same', 'late']);
  });
});

describe('the send chain', () => {
  it('starts each write after the previous one ends and goes on after a failure', async () => {
    const events: string[] = [];
    const outcomes: (string | null)[] = [];
    let release: (() => void) | undefined;
    const write = (data: string | Uint8Array) => {
      events.push(`start ${String(data)}`);
      if (data === 'a') return new Promise<void>((resolve) => (release = () => (events.push('end a'), resolve())));
      if (data === 'b') return Promise.reject(new Error('terminal not found'));
      events.push(`end ${String(data)}`);
      return Promise.resolve();
    };
    const chain = createSendChain(write, (error) => outcomes.push(error));
    chain.send('a');
    chain.send('b');
    chain.send('c');
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(events).toEqual(['start a']);
    release!();
    await chain.idle();
    expect(events).toEqual(['start a', 'end a', 'start b', 'start c', 'end c']);
    expect(outcomes).toEqual([null, 'terminal not found', null]);
  });
});
