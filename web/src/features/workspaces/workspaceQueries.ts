// The cache entries of the workspace screens, one factory per query, so a screen and anything that
// refreshes or seeds the cache agree on each key and its freshness.
import { queryOptions } from '@tanstack/react-query';
import type { RestClient } from '../../lib/restClient';
import { fetchJam, fetchJamList, fetchRooms, fetchWorkspaceShell, fetchWorkspacesFlag } from './workspaceApi';

export interface ListOwner {
  /** The backend's environment scope: one user id may name different accounts on different backends. */
  scope: string;
  userId: string | null;
  userName: string;
  userImage: string | null;
}

/** The signed-in user's workspaces; read again whenever a screen shows them or the window regains focus. */
export function workspaceListQuery(owner: ListOwner, client: () => RestClient, enabled: boolean) {
  return queryOptions({
    queryKey: ['my-jams', 'list', owner.scope, owner.userId, owner.userName, owner.userImage, 'all'] as const,
    queryFn: ({ signal }) => fetchJamList(client(), signal),
    enabled,
    staleTime: 5_000,
    gcTime: 300_000,
    refetchOnMount: 'always',
    refetchOnWindowFocus: 'always',
    retry: 1,
  });
}

/** Which workspace of which account on which backend: the part every workspace query key shares. */
export interface WorkspaceKey {
  scope: string;
  userId: string | null;
  jamId: string;
}

const base = ({ scope, userId, jamId }: WorkspaceKey) => ['workspace', scope, userId, jamId] as const;

// A workspace page shows what failed at once; retrying would only delay the explanation.
export function jamQuery(key: WorkspaceKey, client: () => RestClient, enabled: boolean) {
  return queryOptions({
    queryKey: [...base(key), 'jam'] as const,
    queryFn: ({ signal }) => fetchJam(client(), key.jamId, signal),
    enabled,
    retry: false,
  });
}

export function workspacesFlagQuery(key: WorkspaceKey, client: () => RestClient, enabled: boolean) {
  return queryOptions({
    queryKey: ['workspaces-flag', key.scope, key.userId, key.jamId] as const,
    queryFn: async ({ signal }) => {
      const answer = await fetchWorkspacesFlag(client(), key.jamId, signal);
      // A cache or proxy between may hand back another account's answer; it must not decide this page.
      if (answer.userId !== key.userId)
        throw new Error('Workspaces flag response does not match the authenticated user');
      return answer;
    },
    enabled,
    retry: false,
    staleTime: 60_000,
  });
}

export function workspaceShellQuery(key: WorkspaceKey, client: () => RestClient, enabled: boolean) {
  return queryOptions({
    queryKey: [...base(key), 'shell'] as const,
    queryFn: ({ signal }) => fetchWorkspaceShell(client(), key.jamId, signal),
    enabled,
    retry: false,
  });
}

export function roomsQuery(key: WorkspaceKey, client: () => RestClient, enabled: boolean) {
  return queryOptions({
    queryKey: [...base(key), 'rooms'] as const,
    queryFn: ({ signal }) => fetchRooms(client(), key.jamId, signal),
    enabled,
    retry: false,
  });
}
