import { useQuery } from '@tanstack/react-query';
import { useMemo } from 'react';
import { errorText } from '../../lib/ipc';
import { useAuth } from '../auth/AuthProvider';
import { useEnvironment } from '../environments/EnvironmentProvider';
import { toWorkspaceSummary, type WorkspaceSummary } from './cardModel';
import { workspaceListQuery } from './workspaceQueries';

export interface WorkspaceList {
  workspaces: WorkspaceSummary[];
  isLoading: boolean;
  error: string | null;
  refetch: () => void;
}

/** The name a list is keyed by: the user name, else the mailbox part of the address. */
export function listUserName(userName: string | null | undefined, email: string | null | undefined): string {
  const name = userName?.trim() ?? '';
  if (name !== '') return name;
  const at = email?.indexOf('@') ?? -1;
  return email && at >= 0 ? email.slice(0, at) : '';
}

export function useWorkspaceList(): WorkspaceList {
  const { accessToken, session, createClient } = useAuth();
  const { webBaseUrl, scope } = useEnvironment();
  const userId = session?.userId ?? null;

  const owner = {
    scope,
    userId,
    userName: listUserName(session?.userName, session?.email),
    userImage: session?.userImage ?? null,
  };
  const query = useQuery(
    workspaceListQuery(owner, () => createClient(accessToken), accessToken !== null && userId !== null),
  );

  const workspaces = useMemo(
    () => (query.data ?? []).map((item) => toWorkspaceSummary(item, webBaseUrl)),
    [query.data, webBaseUrl],
  );
  return {
    workspaces,
    isLoading: query.isLoading,
    error: query.error ? errorText(query.error) : null,
    refetch: () => void query.refetch(),
  };
}
