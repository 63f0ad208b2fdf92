import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { renderHook, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import { describe, expect, it, vi } from 'vitest';
import type { AuthState } from '../auth/AuthProvider';
import { RestClient } from '../../lib/restClient';
import { useWorkspaceData } from './useWorkspaceData';

let auth: Partial<AuthState> | null = null;
vi.mock('../auth/AuthProvider', () => ({ useOptionalAuth: () => auth }));
vi.mock('../environments/EnvironmentProvider', () => ({ useEnvironment: () => ({ scope: 'local' }) }));

type Answers = Record<string, { status: number; body: unknown }>;

function signedIn(answers: Answers, accessToken: string | null = 'tok') {
  const requested: string[] = [];
  auth = {
    accessToken,
    session: { userId: 'u1', userName: 'ann', userImage: null, email: null, admin: false, expiresAt: 1 },
    createClient: (token) =>
      new RestClient({
        baseUrl: 'http://api.test',
        accessToken: token ?? null,
        transport: async (url) => {
          const path = url.replace('http://api.test', '');
          requested.push(path);
          const answer = answers[path] ?? { status: 599, body: null };
          return new Response(JSON.stringify(answer.body), { status: answer.status });
        },
      }),
  };
  return requested;
}

function render(jamId: string) {
  const client = new QueryClient();
  const wrapper = ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={client}>{children}</QueryClientProvider>
  );
  return renderHook(() => useWorkspaceData(jamId), { wrapper });
}

const JAM = { status: 200, body: { jam: { id: 'j1', name: 'J' } } };
const SHELL = { status: 200, body: { homeRoom: null, agents: [], apps: [], activity: [] } };
const ROOMS = { status: 200, body: { rooms: [] } };
const flag = (enabled: boolean, userId = 'u1') => ({ status: 200, body: { enabled, userId } });

describe('useWorkspaceData', () => {
  it.each([
    ['without a sign-in store', null, 'j1', { kind: 'unauthorized', message: 'Sign in to open a workspace.' }],
    ['with an empty id', {}, '  ', { kind: 'not_found', message: 'This workspace no longer exists.' }],
  ])('refuses %s without asking the backend', (_name, answers, jamId, error) => {
    const requested = answers === null ? ((auth = null), []) : signedIn(answers);
    const { result } = render(jamId);
    expect(result.current.error).toEqual(error);
    expect(result.current.isLoading).toBe(false);
    expect(requested).toEqual([]);
  });

  it('asks for the shell and rooms only once the flag says enabled', async () => {
    const requested = signedIn({
      '/api/jam/j1': JAM,
      '/api/feature-flags/workspaces?jamId=j1': flag(false),
    });
    const { result } = render('j1');
    await waitFor(() => expect(result.current.workspacesEnabled).toBe(false));
    expect(result.current.isLoading).toBe(false);
    expect(result.current.error).toBeNull();
    expect([...requested].sort()).toEqual(['/api/feature-flags/workspaces?jamId=j1', '/api/jam/j1']);
  });

  it('stays loading until the shell and rooms arrive when enabled', async () => {
    signedIn({
      '/api/jam/j1': JAM,
      '/api/feature-flags/workspaces?jamId=j1': flag(true),
      '/api/jam/j1/workspace': SHELL,
      '/api/jam/j1/workspace/rooms': ROOMS,
    });
    const { result } = render('j1');
    await waitFor(() => expect(result.current.rooms).toBeDefined());
    await waitFor(() => expect(result.current.isLoading).toBe(false));
    expect(result.current.shell).toBeDefined();
  });

  it.each<[string, Answers, { kind: string; message: string }]>([
    [
      'the jam before the flag',
      { '/api/jam/j1': { status: 403, body: null }, '/api/feature-flags/workspaces?jamId=j1': flag(true, 'other') },
      { kind: 'forbidden', message: "You don't have access to this workspace." },
    ],
    [
      'a flag for another account',
      { '/api/jam/j1': JAM, '/api/feature-flags/workspaces?jamId=j1': flag(true, 'other') },
      { kind: 'unknown', message: 'Workspaces flag response does not match the authenticated user' },
    ],
    [
      'the shell before the rooms',
      {
        '/api/jam/j1': JAM,
        '/api/feature-flags/workspaces?jamId=j1': flag(true),
        '/api/jam/j1/workspace': { status: 500, body: null },
        '/api/jam/j1/workspace/rooms': { status: 404, body: { error: 'Workspaces not enabled' } },
      },
      { kind: 'unavailable', message: 'Loading the workspace summary failed (HTTP 500)' },
    ],
  ])('reports %s', async (_name, answers, error) => {
    signedIn(answers);
    const { result } = render('j1');
    await waitFor(() => expect(result.current.error).toEqual(error));
    expect(result.current.isLoading).toBe(false);
  });

  it('fails a request made before sign-in with its own text', async () => {
    signedIn({}, null);
    const { result } = render('j1');
    await waitFor(() =>
      expect(result.current.error).toEqual({ kind: 'unknown', message: 'Workspace API used before sign-in' }),
    );
  });
});
