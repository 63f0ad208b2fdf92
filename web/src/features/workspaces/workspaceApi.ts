// The backend's workspace requests. Each answer's shape is checked before a screen relies on it, and
// every refusal is turned into the error the screens know how to word.
import type { z } from 'zod';
import { DEFAULT_REQUEST_TIMEOUT_MS, type RestClient } from '../../lib/restClient';
import { toJamListError, toWorkspaceApiError } from './errors';
import {
  jamAnswerSchema,
  jamListAnswerSchema,
  type JamSummary,
  type Jam,
  type RoomsAnswer,
  roomsAnswerSchema,
  type WorkspaceShell,
  workspaceShellSchema,
  type WorkspacesFlag,
  workspacesFlagSchema,
} from './schemas';

// Workspace data changes on the web while the desktop looks at it; neither the transport nor any cache
// between may answer from an older copy.
const FRESH = {
  headers: { 'Cache-Control': 'no-cache', Pragma: 'no-cache' },
  cache: 'no-store' as RequestCache,
  timeoutMs: DEFAULT_REQUEST_TIMEOUT_MS,
};

const given = (signal: AbortSignal | undefined) => (signal ? { signal } : {});

async function read<S extends z.ZodType>(promise: Promise<unknown>, schema: S): Promise<z.infer<S>> {
  return schema.parse(await promise);
}

export async function fetchJamList(client: RestClient, signal?: AbortSignal): Promise<JamSummary[]> {
  try {
    const answer = await read(
      client.request({ path: '/api/jam/list?preview=lite&limit=50', ...given(signal), ...FRESH }),
      jamListAnswerSchema,
    );
    return answer.jams;
  } catch (error) {
    throw toJamListError(error, client.getBaseUrl());
  }
}

export function fetchWorkspacesFlag(client: RestClient, jamId: string, signal?: AbortSignal): Promise<WorkspacesFlag> {
  const id = jamId.trim();
  const query = id === '' ? '' : `?${new URLSearchParams({ jamId: id })}`;
  return read(
    client.request({ path: `/api/feature-flags/workspaces${query}`, ...given(signal) }),
    workspacesFlagSchema,
  );
}

async function workspaceRequest<S extends z.ZodType>(
  client: RestClient,
  path: string,
  what: string,
  schema: S,
  signal?: AbortSignal,
): Promise<z.infer<S>> {
  try {
    return await read(client.request({ path, ...given(signal), ...FRESH }), schema);
  } catch (error) {
    throw toWorkspaceApiError(error, what, client.getBaseUrl());
  }
}

const jamPath = (jamId: string) => `/api/jam/${encodeURIComponent(jamId)}`;

export async function fetchJam(client: RestClient, jamId: string, signal?: AbortSignal): Promise<Jam> {
  const answer = await workspaceRequest(client, jamPath(jamId), 'Loading the workspace', jamAnswerSchema, signal);
  return answer.jam;
}

export function fetchWorkspaceShell(client: RestClient, jamId: string, signal?: AbortSignal): Promise<WorkspaceShell> {
  return workspaceRequest(
    client,
    `${jamPath(jamId)}/workspace`,
    'Loading the workspace summary',
    workspaceShellSchema,
    signal,
  );
}

export function fetchRooms(client: RestClient, jamId: string, signal?: AbortSignal): Promise<RoomsAnswer> {
  return workspaceRequest(client, `${jamPath(jamId)}/workspace/rooms`, 'Loading channels', roomsAnswerSchema, signal);
}
