import { describe, expect, it } from 'vitest';
import { directChatPath, roomPath, viewWebPath } from './webPaths';
import type { WorkspaceView } from './views';

describe('web paths', () => {
  it.each<[string, WorkspaceView, string]>([
    ['home', { kind: 'home' }, '/jam/j%201/room/j%201?view=home'],
    ['terminals go home', { kind: 'terminals', terminalId: 't1' }, '/jam/j%201/room/j%201?view=home'],
    ['direct chat', { kind: 'dm' }, '/jam/j%201/room/j%201?view=dm'],
    ['another room has no view', { kind: 'room', roomId: 'r/1', title: 'x' }, '/jam/j%201/room/r%2F1'],
    ['agent', { kind: 'agent', agentId: 'a1', name: 'A' }, '/jam/j%201/agents'],
    ['inbox', { kind: 'inbox' }, '/jam/j%201/inbox'],
    ['connections', { kind: 'connections' }, '/jam/j%201/connections'],
    ['automations', { kind: 'automations' }, '/jam/j%201/automations'],
  ])('%s', (_name, view, expected) => {
    expect(viewWebPath('j 1', view)).toBe(expected);
  });

  it('names a view only for the workspace room itself', () => {
    expect(roomPath('j1', 'j1', 'dm')).toBe('/jam/j1/room/j1?view=dm');
    expect(roomPath('j1', 'r1', 'dm')).toBe('/jam/j1/room/r1');
  });

  it.each([
    ['blank prompt is left out', '   ', '/jam/j1/room/j1?view=dm'],
    // "héllo & co" trimmed, URL-encoded, then Base64 and URL-encoded again.
    [
      'prompt trimmed and encoded twice',
      '  héllo & co ',
      `/jam/j1/room/j1?view=dm&prompt=${encodeURIComponent(btoa('h%C3%A9llo%20%26%20co'))}`,
    ],
    ['padding survives the query', 'a', '/jam/j1/room/j1?view=dm&prompt=YQ%3D%3D'],
  ])('%s', (_name, prompt, expected) => {
    expect(directChatPath('j1', prompt)).toBe(expected);
  });
});
