import { describe, expect, it } from 'vitest';
import type { TerminalSummary } from '../../../lib/terminalTypes';
import type { TerminalProviderInfo } from '../controllerTypes';
import {
  defaultNewTerminalProvider,
  effectiveNewTerminalProvider,
  formatRelativeTime,
  isHomeFolder,
  isReopenable,
  newTerminalProblem,
  suggestedWorkingFolder,
  terminalStatusLabel,
  workspaceChannelId,
} from './terminalViewModel';

function terminal(more: Partial<TerminalSummary>): TerminalSummary {
  return {
    id: 't',
    scopeId: 's',
    deviceId: 'd',
    workspaceId: 'w',
    channelId: 'terminal:t',
    title: 'T',
    provider: 'codex',
    purpose: 'work',
    cwd: '/src',
    status: 'running',
    stopReason: null,
    providerSessionId: null,
    providerSessionEstablished: false,
    resumeCapabilityVerified: false,
    launchGuardVersion: 1,
    createdAt: 0,
    updatedAt: 0,
    archivedAt: null,
    exitCode: null,
    lastError: null,
    ...more,
  };
}

function info(provider: TerminalProviderInfo['provider'], installed: boolean): TerminalProviderInfo {
  return {
    provider,
    label: provider,
    executable: provider,
    installed,
    supportsExactResume: false,
    eventBridgeReady: false,
  };
}

describe('isHomeFolder', () => {
  it.each<[string, string | null, boolean]>([
    ['~', null, true],
    [' ~ ', '/home/ann', true],
    ['C:\\Users\\ann\\', 'C:/Users/ann', true],
    ['/home/ann//', '/home/ann', true],
    ['/home/Ann', '/home/ann', false],
    ['/home/ann/src', '/home/ann', false],
    ['/home/ann', null, false],
    ['', '/', true],
  ])('%j with home %j', (path, home, expected) => {
    expect(isHomeFolder(path, home)).toBe(expected);
  });
});

describe('suggestedWorkingFolder', () => {
  const list = [
    terminal({ cwd: '/old', updatedAt: 1 }),
    terminal({ cwd: '/setup', purpose: 'plugin_setup', updatedAt: 9 }),
    terminal({ cwd: '/home/ann/', updatedAt: 8 }),
    terminal({ cwd: '  ', updatedAt: 7 }),
    terminal({ cwd: '/newer', updatedAt: 5 }),
  ];
  it.each<[string, TerminalSummary[], string | null, string]>([
    ['skips setup, home and blank folders for the newest work', list, '/home/ann', '/newer'],
    ['offers nothing while the home folder is unknown', list, null, ''],
    ['offers nothing without work terminals', [list[1]!], '/home/ann', ''],
  ])('%s', (_, terminals, home, expected) => {
    expect(suggestedWorkingFolder(terminals, home)).toBe(expected);
  });
});

describe('card facts', () => {
  it.each<[string, string | undefined]>([
    ['terminal:t1', undefined],
    ['  ', undefined],
    [' room-1 ', 'room-1'],
  ])('channel %j gives %j', (channelId, expected) => {
    expect(workspaceChannelId({ channelId })).toBe(expected);
  });

  const resumable = { providerSessionEstablished: true, resumeCapabilityVerified: true };
  it.each<[Partial<TerminalSummary>, string]>([
    [{ status: 'running' }, 'Running'],
    [{ status: 'starting' }, 'Starting'],
    [{ status: 'stopped', stopReason: 'stopped_by_context_change' }, 'Stopped when account changed'],
    [{ status: 'stopped', stopReason: 'stopped_by_app_quit' }, 'Stopped when Zentravo quit'],
    [{ status: 'stopped', stopReason: null }, 'Recovered after app crash'],
    [{ status: 'stopped', stopReason: 'other' }, 'Recovered after app crash'],
    [{ status: 'archived', ...resumable }, 'Archived · ready to resume'],
    [{ status: 'archived', providerSessionEstablished: true }, 'Archived · ready to reopen'],
    [{ status: 'failed' }, 'Needs attention'],
    [{ status: 'unknown' }, 'Recovery needed'],
    [{ status: 'exited', exitCode: null }, 'Exited'],
    [{ status: 'exited', exitCode: 0 }, 'Exited 0'],
    [{ status: 'exited', exitCode: 137 }, 'Exited 137'],
  ])('%j reads %s', (fields, label) => {
    expect(terminalStatusLabel(terminal(fields))).toBe(label);
  });

  it.each<[Partial<TerminalSummary>, boolean]>([
    [{ status: 'archived' }, true],
    [{ status: 'exited' }, true],
    [{ status: 'stopped' }, true],
    [{ status: 'running' }, false],
    [{ status: 'failed' }, false],
    [{ status: 'exited', provider: 'shell' }, false],
  ])('%j reopenable: %s', (fields, expected) => {
    expect(isReopenable(terminal(fields))).toBe(expected);
  });

  const NOW = Date.UTC(2026, 11, 13, 12);
  it.each<[number, string]>([
    [NOW + 5000, 'now'],
    [NOW - 59_999, 'now'],
    [NOW - 60_000, '1m'],
    [NOW - 3_599_999, '59m'],
    [NOW - 3_600_000, '1h'],
    [NOW - 86_399_999, '23h'],
    [NOW - 86_400_000, 'Dec 12'],
  ])('%i reads %s', (time, text) => {
    expect(formatRelativeTime(time, NOW, 'en-US')).toBe(text);
  });
});

describe('the new-terminal choice', () => {
  it.each<[string, TerminalProviderInfo[], string]>([
    ['nothing installed', [], 'claude-code'],
    [
      'first installed in the dialog order',
      [info('kimi-code', true), info('claude-code', false), info('codex', true)],
      'codex',
    ],
    ['a shell does not count', [info('shell', true)], 'claude-code'],
  ])('default with %s', (_, providers, expected) => {
    expect(defaultNewTerminalProvider(providers)).toBe(expected);
  });

  it('falls back to the default when the chosen agent is not installed', () => {
    const providers = [info('cursor', true), info('codex', false)];
    expect(effectiveNewTerminalProvider('codex', providers)).toBe('cursor');
    expect(effectiveNewTerminalProvider('cursor', providers)).toBe('cursor');
  });

  const claude = [info('claude-code', true), info('codex', true)];
  it.each<[string, Parameters<typeof newTerminalProblem>[0], string | null]>([
    [
      'a blank folder',
      { provider: 'claude-code', folder: ' ', home: '/home/ann', providers: claude },
      'Choose a project folder for this terminal.',
    ],
    [
      'claude in the home folder',
      { provider: 'claude-code', folder: '/home/ann/', home: '/home/ann', providers: [] },
      'Claude Code does not remember trust for your Home folder. Choose a project subfolder instead.',
    ],
    [
      'claude in ~ with the home folder unknown',
      { provider: 'claude-code', folder: '~', home: null, providers: claude },
      'Claude Code does not remember trust for your Home folder. Choose a project subfolder instead.',
    ],
    [
      'claude in the home folder while it is unknown',
      { provider: 'claude-code', folder: '/home/ann', home: null, providers: claude },
      null,
    ],
    [
      'another agent in the home folder',
      { provider: 'codex', folder: '/home/ann', home: '/home/ann', providers: claude },
      null,
    ],
    [
      'an agent that is not installed',
      { provider: 'cursor', folder: '/src', home: null, providers: claude },
      'Cursor is not installed on this machine.',
    ],
  ])('%s', (_, choice, expected) => {
    expect(newTerminalProblem(choice)).toBe(expected);
  });
});
