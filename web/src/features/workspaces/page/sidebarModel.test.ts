import { describe, expect, it } from 'vitest';
import type { WorkspaceAgent, WorkspaceRoom } from '../schemas';
import { agentName, buildSidebarRooms, channelTitle, initials, roomKind, roomMark } from './sidebarModel';

const WS = 'ws';

function room(id: string, extra: Partial<WorkspaceRoom> & { kind?: string; app?: string } = {}): WorkspaceRoom {
  const { kind, app, ...rest } = extra;
  const workspace: Record<string, unknown> = {};
  if (kind) workspace.kind = kind;
  if (app) workspace.appRoomId = app;
  return { id, title: id, createdAt: 0, metadata: { workspace }, ...rest };
}

const ids = (rooms: WorkspaceRoom[]) => rooms.map((r) => r.id);

describe('sidebar rooms', () => {
  it('drops the home room, sorts newest first with ties by title, and hides archived channels', () => {
    const built = buildSidebarRooms(
      [
        room(WS, { createdAt: 99 }),
        room('b', { createdAt: 5 }),
        room('a', { createdAt: 5 }),
        room('old', { createdAt: undefined, lastActivityAt: 3 }),
        room('none', { createdAt: undefined }),
        room('new', { createdAt: 10 }),
        room('gone', { isArchived: true, createdAt: 50 }),
        room('merged', { state: 'merged', createdAt: 60 }),
      ],
      WS,
    );
    expect(ids(built.channels)).toEqual(['new', 'a', 'b', 'old', 'none']);
    expect(built.appGroups).toEqual([]);
  });

  it('groups goals under their app, archived apps included, and keeps unknown apps as channels', () => {
    const built = buildSidebarRooms(
      [
        room('app1', { kind: 'app', createdAt: 3 }),
        room('goal1', { kind: 'goal', app: 'app1', createdAt: 2 }),
        room('archivedApp', { kind: 'app', isArchived: true, createdAt: 1 }),
        room('goalOfArchived', { kind: 'goal', app: 'archivedApp', createdAt: 4 }),
        room('stray', { kind: 'goal', app: 'nowhere', createdAt: 5 }),
        room('archivedGoal', { kind: 'goal', app: 'app1', state: 'merged', createdAt: 9 }),
        room('term', { kind: 'terminal', createdAt: 6 }),
        room('odd', { kind: 'weird', createdAt: 7 }),
      ],
      WS,
    );
    expect(ids(built.channels)).toEqual(['odd', 'term', 'stray']);
    expect(built.appGroups.map(({ app, goals }) => [app.id, ids(goals)])).toEqual([
      ['app1', ['goal1', 'archivedGoal']],
      ['archivedApp', ['goalOfArchived']],
    ]);
  });

  it.each<[string, Partial<WorkspaceRoom>, string]>([
    ['archived by flag', { isArchived: true, state: 'merged' }, 'archived'],
    ['merged', { state: 'merged' }, 'merged'],
    ['active', { state: 'planning' }, 'dot'],
  ])('marks a room %s', (_name, extra, mark) => {
    expect(roomMark(room('r', extra))).toBe(mark);
  });

  it('reads the kind only from the workspace metadata', () => {
    expect(roomKind({ id: 'r', title: 'r', metadata: { workspace: 'app' } })).toBe('channel');
    expect(roomKind({ id: 'r', title: 'r', metadata: null })).toBe('channel');
    expect(roomKind(room('r', { kind: 'goal' }))).toBe('goal');
  });
});

describe('names', () => {
  it.each<[Partial<WorkspaceAgent>, string]>([
    [{ displayName: ' Builder ', agentUsername: 'b' }, 'Builder'],
    [{ displayName: '  ', agentUsername: 'builder' }, '@builder'],
    [{ displayName: null, agentUsername: null }, '@agent'],
  ])('agent %j is %s', (agent, expected) => {
    expect(agentName({ id: 'a', ...agent })).toBe(expected);
  });

  it.each([
    ['ada lovelace byron', 'AL'],
    ['  ada  ', 'A'],
    ['', 'U'],
  ])('initials of %j', (name, expected) => {
    expect(initials(name)).toBe(expected);
  });

  it.each([
    ['general', '#general'],
    ['#general', '#general'],
  ])('channel title of %s', (title, expected) => {
    expect(channelTitle(title)).toBe(expected);
  });
});
