import { describe, expect, it } from 'vitest';
import { RestClient } from '../../lib/restClient';
import { JamListUnavailableError, WorkspaceApiError } from './errors';
import { fetchJam, fetchJamList, fetchRooms, fetchWorkspaceShell, fetchWorkspacesFlag } from './workspaceApi';

const API = 'http://localhost:3000';

interface Sent {
  url: string;
  headers: Record<string, string>;
  cache: RequestCache | undefined;
  timed: boolean;
}

function backend(status: number, body: unknown) {
  const sent: Sent[] = [];
  const client = new RestClient({
    baseUrl: API,
    accessToken: 'tok',
    transport: async (url, init) => {
      sent.push({
        url,
        headers: init?.headers as Record<string, string>,
        cache: init?.cache,
        // Only a timed request carries the limit's own signal.
        timed: init?.signal instanceof AbortSignal,
      });
      return new Response(JSON.stringify(body), { status });
    },
  });
  return { client, sent };
}

const SHELL = { homeRoom: null, agents: [], apps: [], activity: [] };

describe('workspace requests', () => {
  it.each([
    ['list', (c: RestClient) => fetchJamList(c), { jams: [] }, `${API}/api/jam/list?preview=lite&limit=50`, true],
    [
      'jam, id encoded',
      (c: RestClient) => fetchJam(c, 'a/b c'),
      { jam: { id: 'a/b c', name: '' } },
      `${API}/api/jam/a%2Fb%20c`,
      true,
    ],
    ['shell', (c: RestClient) => fetchWorkspaceShell(c, 'j1'), SHELL, `${API}/api/jam/j1/workspace`, true],
    ['rooms', (c: RestClient) => fetchRooms(c, 'j1'), { rooms: [] }, `${API}/api/jam/j1/workspace/rooms`, true],
    [
      'flag, id trimmed',
      (c: RestClient) => fetchWorkspacesFlag(c, ' j 1 '),
      { enabled: true, userId: 'u' },
      `${API}/api/feature-flags/workspaces?jamId=j+1`,
      false,
    ],
    [
      'flag without id',
      (c: RestClient) => fetchWorkspacesFlag(c, '  '),
      { enabled: false, userId: null },
      `${API}/api/feature-flags/workspaces`,
      false,
    ],
  ])('%s', async (_name, call, answer, url, fresh) => {
    const { client, sent } = backend(200, answer);
    await call(client);
    expect(sent).toHaveLength(1);
    expect(sent[0]!.url).toBe(url);
    expect(sent[0]!.headers.Authorization).toBe('Bearer tok');
    expect(sent[0]!.timed).toBe(fresh);
    if (fresh) {
      expect(sent[0]!.headers).toMatchObject({ 'Cache-Control': 'no-cache', Pragma: 'no-cache' });
      expect(sent[0]!.cache).toBe('no-store');
    } else {
      expect(sent[0]!.headers['Cache-Control']).toBeUndefined();
    }
  });

  it('keeps unknown members of a list item', async () => {
    const { client } = backend(200, { jams: [{ id: 'j1', name: 'A', createdAt: 1, futureField: 7 }] });
    expect((await fetchJamList(client))[0]).toMatchObject({ futureField: 7 });
  });

  it('names each request in its refusal', async () => {
    const cases = [
      [fetchJamList, JamListUnavailableError, 'Failed to load your jams (HTTP 500)'],
      [(c: RestClient) => fetchJam(c, 'j1'), WorkspaceApiError, 'Loading the workspace failed (HTTP 500)'],
      [
        (c: RestClient) => fetchWorkspaceShell(c, 'j1'),
        WorkspaceApiError,
        'Loading the workspace summary failed (HTTP 500)',
      ],
      [(c: RestClient) => fetchRooms(c, 'j1'), WorkspaceApiError, 'Loading channels failed (HTTP 500)'],
    ] as const;
    for (const [call, type, message] of cases) {
      const { client } = backend(500, { error: 'down' });
      const failure = await call(client).catch((error: unknown) => error);
      expect(failure).toBeInstanceOf(type);
      expect((failure as Error).message).toBe(message);
    }
  });
});
