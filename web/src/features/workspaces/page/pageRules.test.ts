import { describe, expect, it } from 'vitest';
import type { WorkspaceDataError } from '../useWorkspaceData';
import { displayName } from './WorkspacePage';
import { isSendKey } from '../../../lib/sendKey';
import { dayPart, greeting } from './homeText';
import { mainContent, topBarVariant } from './mainContent';
import { readSidebarCollapsed, writeSidebarCollapsed } from './sidebarCollapse';
import type { WorkspaceView } from './views';
import { workspaceErrorCopy } from './WorkspaceErrorView';

describe('greeting', () => {
  it.each([
    [0, 'ada lovelace', 'Up late, ada'],
    [4, null, 'Up late'],
    [5, '  ', 'Good morning'],
    [11, 'Ada', 'Good morning, Ada'],
    [12, 'Ada', 'Good afternoon, Ada'],
    [17, 'Ada', 'Good afternoon, Ada'],
    [18, 'Ada', 'Good evening, Ada'],
  ])('at %i with %j', (hour, name, expected) => {
    expect(greeting(hour, name)).toBe(expected);
  });

  it.each([
    [4, 'night'],
    [5, 'morning'],
    [12, 'afternoon'],
    [18, 'night'],
  ])('day part at %i', (hour, part) => {
    expect(dayPart(hour)).toBe(part);
  });
});

describe('composer send key', () => {
  const enter = { key: 'Enter', shiftKey: false, isComposing: false, keyCode: 13 };
  it.each([
    ['Enter', enter, true],
    ['Shift+Enter breaks the line', { ...enter, shiftKey: true }, false],
    ['Enter confirming a composition', { ...enter, isComposing: true }, false],
    ['Enter reported as key code 229', { ...enter, keyCode: 229 }, false],
    ['another key', { ...enter, key: 'a', keyCode: 65 }, false],
  ])('%s', (_name, event, sends) => {
    expect(isSendKey(event)).toBe(sends);
  });
});

describe('main area', () => {
  const base = {
    terminalsAvailable: true,
    hasError: false,
    notEnabled: false,
    isLoading: false,
    workspacesEnabled: true as boolean | undefined,
  };
  const home: WorkspaceView = { kind: 'home' };
  it.each<[string, WorkspaceView, Partial<typeof base>, string, string]>([
    ['terminals before a failure', { kind: 'terminals' }, { hasError: true }, 'terminals', 'none'],
    ['inbox with the controller', { kind: 'inbox' }, { hasError: true }, 'inbox', 'none'],
    ['inbox without the controller', { kind: 'inbox' }, { terminalsAvailable: false }, 'placeholder', 'minimal'],
    [
      'a refusal for an account without workspaces',
      home,
      { hasError: true, notEnabled: true },
      'not-workspace',
      'full',
    ],
    ['failure before loading', home, { hasError: true, isLoading: true }, 'error', 'minimal'],
    ['loading', home, { isLoading: true }, 'loading', 'minimal'],
    ['flag off on any view', { kind: 'dm' }, { workspacesEnabled: false }, 'not-workspace', 'full'],
    ['home', home, {}, 'home', 'full'],
    ['a room', { kind: 'room', roomId: 'r', title: 'r' }, {}, 'placeholder', 'minimal'],
  ])('%s', (_name, view, overrides, content, bar) => {
    const shown = mainContent({ ...base, ...overrides, view });
    expect(shown).toBe(content);
    expect(topBarVariant(shown)).toBe(bar);
  });
});

describe('workspace error copy', () => {
  const error = (kind: WorkspaceDataError['kind']): WorkspaceDataError => ({
    kind,
    message: 'Loading channels failed (HTTP 500)',
  });
  it.each<[WorkspaceDataError['kind'], boolean, string, boolean]>([
    ['unauthorized', true, "Local can't open workspaces for the desktop app yet", true],
    ['unauthorized', false, 'Your session is no longer valid on Local', false],
    ['forbidden', true, "You don't have access to this workspace", false],
    ['not_found', true, 'This workspace no longer exists', false],
    ['timeout', true, "Couldn't load this workspace", true],
    ['unknown', true, "Couldn't load this workspace", true],
  ])('%s (session %s)', (kind, session, title, retry) => {
    expect(workspaceErrorCopy(error(kind), 'Local', session)).toMatchObject({ title, retry });
  });
  it('shows the message of an unexpected failure', () => {
    expect(workspaceErrorCopy(error('unavailable'), 'Local', true).text).toBe('Loading channels failed (HTTP 500)');
  });
});

describe('collapsed sidebar storage', () => {
  it('keeps one choice per workspace and reads a bad store as expanded', () => {
    const storage = window.localStorage;
    storage.clear();
    writeSidebarCollapsed('a', true, storage);
    expect(storage.getItem('zentravo.desktop.sidebar-collapsed.a')).toBe('1');
    expect(readSidebarCollapsed('a', storage)).toBe(true);
    expect(readSidebarCollapsed('b', storage)).toBe(false);
    writeSidebarCollapsed('a', false, storage);
    expect(storage.getItem('zentravo.desktop.sidebar-collapsed.a')).toBe('0');
    const broken = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('full');
      },
    } as unknown as Storage;
    expect(readSidebarCollapsed('a', broken)).toBe(false);
    expect(() => writeSidebarCollapsed('a', true, broken)).not.toThrow();
  });
});

describe('display name', () => {
  it.each([
    [' Ada ', 'ada@example.com', 'Ada'],
    ['  ', 'ada@example.com', 'ada@example.com'],
    [null, null, 'User'],
  ])('%j, %j', (name, email, expected) => {
    expect(displayName(name, email)).toBe(expected);
  });
});
