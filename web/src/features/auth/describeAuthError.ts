// Turns any sign-in failure into the one line the screens show. The backend origin is named in every text
// because the commonest cause of a failure is a backend that is not the one the person meant.
import { environmentShortcut } from '../../lib/shortcuts';

interface HttpFailure {
  message: string;
  status: number;
  body: unknown;
}

/** A refusal answered by the backend (the REST client's error), told apart by its name and status. */
export function asHttpFailure(error: unknown): HttpFailure | null {
  if (!(error instanceof Error) || error.name !== 'RestClientError') return null;
  const { status, body } = error as Error & { status?: unknown; body?: unknown };
  return typeof status === 'number' ? { message: error.message, status, body } : null;
}

function isTypeError(error: unknown): error is Error {
  return error instanceof TypeError || (error instanceof Error && error.name === 'TypeError');
}

export function describeAuthError(error: unknown, api: string, shortcut: string = environmentShortcut()): string {
  if (isTypeError(error)) {
    const message = error.message.toLowerCase();
    if (message.includes('network request failed') || message.includes('failed to fetch')) {
      return `Cannot reach ${api}. Is that backend running? Press ${shortcut} to pick another environment.`;
    }
    if (message.includes('illegal invocation')) {
      return `Network error contacting ${api}. Restart the app and try again.`;
    }
  }
  const http = asHttpFailure(error);
  if (http) {
    if (http.status === 400 && (http.message === 'Bad request.' || http.body === 'Bad request.')) {
      return `${api} has no mobile auth routes. Point the app at a website build that includes them (${shortcut}).`;
    }
    return `${http.message} (${api}, HTTP ${http.status})`;
  }
  const message = error instanceof Error ? error.message : '';
  if (message.trim()) return `${message} (API: ${api})`;
  return `Something went wrong (API: ${api})`;
}
