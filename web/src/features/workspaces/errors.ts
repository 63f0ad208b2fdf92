import { FetchTimeoutError, RestClientError } from '../../lib/restClient';

/** The workspace list could not be read; `status` is the backend's answer when there was one. */
export class JamListUnavailableError extends Error {
  override name = 'JamListUnavailableError';
  readonly status: number | undefined;

  constructor(message: string, status?: number) {
    super(message);
    this.status = status;
  }
}

export type WorkspaceErrorKind = 'timeout' | 'unauthorized' | 'forbidden' | 'not_found' | 'not_enabled' | 'unavailable';

/** One workspace's data could not be read, sorted by what the page should say about it. */
export class WorkspaceApiError extends Error {
  override name = 'WorkspaceApiError';
  readonly kind: WorkspaceErrorKind;
  readonly status: number | undefined;

  constructor(kind: WorkspaceErrorKind, message: string, status?: number) {
    super(message);
    this.kind = kind;
    this.status = status;
  }
}

/** Failures other than a timeout or an HTTP refusal are the caller's to see as they are. */
export function toJamListError(error: unknown, apiOrigin: string): unknown {
  if (error instanceof FetchTimeoutError) {
    return new JamListUnavailableError(`Your jams timed out reaching ${apiOrigin}. Check your network.`);
  }
  if (error instanceof RestClientError) {
    return new JamListUnavailableError(`Failed to load your jams (HTTP ${error.status})`, error.status);
  }
  return error;
}

/** `what` names the request in the words the user reads ("Loading the workspace"). */
export function toWorkspaceApiError(error: unknown, what: string, apiOrigin: string): unknown {
  if (error instanceof FetchTimeoutError) {
    return new WorkspaceApiError('timeout', `${what} timed out reaching ${apiOrigin}. Check your network.`);
  }
  if (!(error instanceof RestClientError)) return error;
  const { status } = error;
  switch (status) {
    case 401:
      return new WorkspaceApiError('unauthorized', 'Your session is no longer valid. Sign in again.', status);
    case 403:
      return new WorkspaceApiError('forbidden', "You don't have access to this workspace.", status);
    case 404:
      // The backend answers 404 both for a missing jam and for an account without workspaces; only its
      // words tell them apart.
      return /not enabled/i.test(error.message)
        ? new WorkspaceApiError('not_enabled', 'Workspaces are not enabled for this account.', status)
        : new WorkspaceApiError('not_found', 'This workspace no longer exists.', status);
    default:
      return new WorkspaceApiError('unavailable', `${what} failed (HTTP ${status})`, status);
  }
}
