import type { AuthState } from '../features/auth/AuthProvider';

type AuthView = Pick<AuthState, 'status' | 'session' | 'accessToken' | 'isLoading'>;

/** What a guarded route shows: its screen, the loading screen, or a redirect that replaces the entry. */
export type GuardOutcome = { show: 'screen' } | { show: 'loading' } | { redirect: '/login' | '/workspaces' };

export function isSignedIn(auth: AuthView): boolean {
  return auth.status === 'signed_in' && auth.session !== null && auth.accessToken !== null;
}

export function homeTarget(auth: AuthView): '/workspaces' | '/login' {
  return isSignedIn(auth) ? '/workspaces' : '/login';
}

/** Screens for a signed-in user; while a session may still appear, wait rather than bounce to sign-in. */
export function signedInGuard(auth: AuthView): GuardOutcome {
  if (isSignedIn(auth)) return { show: 'screen' };
  if (auth.isLoading && auth.session === null) return { show: 'loading' };
  return { redirect: '/login' };
}

/** Sign-in screens; a signed-in user goes on, and a restore in progress is waited for. */
export function publicOnlyGuard(auth: AuthView): GuardOutcome {
  if (isSignedIn(auth)) return { redirect: '/workspaces' };
  if (auth.status === 'restoring') return { show: 'loading' };
  return { show: 'screen' };
}
