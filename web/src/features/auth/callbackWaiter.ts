// The one browser sign-in that may be waiting for its answer. Links reach it before anyone else sees them,
// so a callback that completes a waiting sign-in is never also handled as a stray link.
import { setPendingSignInClaim } from '../../lib/deepLinks';
import { parseAuthCallback } from './callback';

export const AUTH_CALLBACK_WAIT_MS = 300_000;

export class OAuthCallbackTimeoutError extends Error {
  override name = 'OAuthCallbackTimeoutError';
  constructor() {
    super('Google sign-in timed out waiting for the browser. Try again.');
  }
}

export type AuthCallbackWait = { kind: 'url'; url: string } | { kind: 'cancelled' };

let waiting: ((outcome: AuthCallbackWait) => void) | null = null;

function setWaiting(settle: ((outcome: AuthCallbackWait) => void) | null): void {
  waiting = settle;
  setPendingSignInClaim(settle ? offerAuthCallback : null);
}

/**
 * Waits for the first sign-in callback link. Starting a wait ends the previous one as cancelled; the wait
 * fails with `OAuthCallbackTimeoutError` when the browser has not answered in time.
 */
export function waitForAuthCallback(timeoutMs = AUTH_CALLBACK_WAIT_MS): Promise<AuthCallbackWait> {
  cancelAuthCallbackWait();
  return new Promise((resolve, reject) => {
    const finish = () => {
      clearTimeout(timer);
      if (waiting === settle) setWaiting(null);
    };
    const settle = (outcome: AuthCallbackWait) => {
      finish();
      resolve(outcome);
    };
    const timer = setTimeout(() => {
      finish();
      reject(new OAuthCallbackTimeoutError());
    }, timeoutMs);
    setWaiting(settle);
  });
}

export function cancelAuthCallbackWait(): void {
  waiting?.({ kind: 'cancelled' });
}

/** Hands a link to the waiting sign-in; true when it took the link. */
export function offerAuthCallback(url: string): boolean {
  if (!waiting || parseAuthCallback(url) === null) return false;
  waiting({ kind: 'url', url });
  return true;
}

export function isWaitingForAuthCallback(): boolean {
  return waiting !== null;
}
