import { useQuery } from '@tanstack/react-query';
import { errorText } from '../../lib/ipc';
import type { RestClient } from '../../lib/restClient';
import { useOptionalAuth } from '../auth/AuthProvider';
import { useEnvironment } from '../environments/EnvironmentProvider';
import { WorkspaceApiError } from './errors';
import type { Jam, RoomsAnswer, WorkspaceShell } from './schemas';
import { jamQuery, roomsQuery, workspaceShellQuery, workspacesFlagQuery } from './workspaceQueries';

export interface WorkspaceDataError {
  kind: WorkspaceApiError['kind'] | 'unknown';
  message: string;
}

export interface WorkspaceData {
  jam: Jam | undefined;
  shell: WorkspaceShell | undefined;
  rooms: RoomsAnswer | undefined;
  /** Undefined until the backend has said. */
  workspacesEnabled: boolean | undefined;
  isLoading: boolean;
  error: WorkspaceDataError | null;
  refetch: () => void;
}

export function describeWorkspaceError(error: unknown): WorkspaceDataError {
  return error instanceof WorkspaceApiError
    ? { kind: error.kind, message: error.message }
    : { kind: 'unknown', message: errorText(error) };
}

/** The first failure in the order the page reads the answers, so the same fault always shows the same text. */
export function firstWorkspaceError(failures: readonly unknown[]): WorkspaceDataError | null {
  const failure = failures.find((error) => error !== null && error !== undefined);
  return failure === undefined ? null : describeWorkspaceError(failure);
}

export function useWorkspaceData(jamId: string): WorkspaceData {
  const auth = useOptionalAuth();
  const { scope } = useEnvironment();
  const userId = auth?.session?.userId ?? null;
  const id = jamId.trim();
  const ready = auth !== null && userId !== null && id !== '';

  const client = (): RestClient => {
    if (!auth?.accessToken) throw new Error('Workspace API used before sign-in');
    return auth.createClient(auth.accessToken);
  };
  const key = { scope, userId, jamId: id };
  const jam = useQuery(jamQuery(key, client, ready));
  const flag = useQuery(workspacesFlagQuery(key, client, ready));
  const enabled = flag.data?.enabled === true;
  const shell = useQuery(workspaceShellQuery(key, client, ready && enabled));
  const rooms = useQuery(roomsQuery(key, client, ready && enabled));

  let error: WorkspaceDataError | null;
  if (auth === null) error = { kind: 'unauthorized', message: 'Sign in to open a workspace.' };
  else if (id === '') error = { kind: 'not_found', message: 'This workspace no longer exists.' };
  else error = firstWorkspaceError([jam.error, flag.error, shell.error, rooms.error]);

  const isLoading =
    error === null &&
    (jam.data === undefined ||
      flag.data === undefined ||
      (enabled && (shell.data === undefined || rooms.data === undefined)));

  return {
    jam: jam.data,
    shell: shell.data,
    rooms: rooms.data,
    workspacesEnabled: flag.data?.enabled,
    isLoading,
    error,
    refetch: () => {
      void jam.refetch();
      void flag.refetch();
      if (enabled) {
        void shell.refetch();
        void rooms.refetch();
      }
    },
  };
}
