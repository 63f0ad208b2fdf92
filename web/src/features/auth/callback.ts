import { appLinkPath } from '../environments/appLink';

export type AuthCallback =
  | { kind: 'error'; error: string; errorDescription: string | null }
  | { kind: 'code'; code: string; state: string | null };

const CALLBACK_PATHS = ['auth/callback', 'auth/mobile/callback'];

function mentionsCallback(text: string): boolean {
  return text.includes('/auth/callback') || text.includes('/auth/mobile/callback');
}

/** Reads the browser's answer to a sign-in; null for any link that is not one. */
export function parseAuthCallback(text: string): AuthCallback | null {
  let query: URLSearchParams;
  let isCallback: boolean;
  try {
    const url = new URL(text);
    query = url.searchParams;
    isCallback = CALLBACK_PATHS.includes(appLinkPath(url)) || mentionsCallback(text);
  } catch {
    const mark = text.indexOf('?');
    if (mark < 0) return null;
    query = new URLSearchParams(text.slice(mark + 1));
    isCallback = mentionsCallback(text);
  }
  if (!isCallback) return null;
  const error = query.get('error');
  if (error) return { kind: 'error', error, errorDescription: query.get('error_description') || null };
  // An empty code is still the browser's answer to the sign-in: it fails that sign-in rather than
  // leaving it waiting for a callback that already came.
  const code = query.get('code');
  if (code !== null) return { kind: 'code', code, state: query.get('state') };
  return null;
}

/** The text a failed browser sign-in shows: the description when the backend gave one. */
export function callbackErrorText(callback: { error: string; errorDescription: string | null }): string {
  return callback.errorDescription || callback.error;
}
