// The sign-in store for the current backend and app line, read through `useAuth`. `SignInWiring` builds
// a new one whenever the backend, the line or the redirect changes, so each backend restores its own session.
import { createContext, type ReactNode, useContext, useEffect, useMemo, useSyncExternalStore } from 'react';
import type { BuildLine } from '../../lib/buildSettings';
import { createDeepLinkSource } from '../../lib/deepLinks';
import { createFileStore } from '../../lib/fileStore';
import { isDesktop } from '../../lib/ipc';
import { openUrl } from '../../lib/plugins/opener';
import { RestClient } from '../../lib/restClient';
import { useEnvironment } from '../environments/EnvironmentProvider';
import { createAuthApi } from './authApi';
import { type AuthOperation, type AuthStatus, AuthStore } from './authStore';
import { authRedirectUri } from './browserSignIn';
import type { OtpRequestResult, SessionUser } from './schemas';

export type { SessionUser } from './schemas';
export type { AuthStatus } from './authStore';
export type AuthPending = AuthOperation;

export interface AuthState {
  status: AuthStatus;
  session: SessionUser | null;
  accessToken: string | null;
  error: string | null;
  pending: AuthPending | null;
  restoreUnreachable: boolean;
  isLoading: boolean;
  isGoogleSigningIn: boolean;
  isAuthenticated: boolean;
  requestEmailOtp: (email: string) => Promise<OtpRequestResult>;
  verifyEmailOtp: (email: string, code: string) => Promise<void>;
  signInWithGoogle: () => Promise<void>;
  /** Ends a waiting browser sign-in quietly (the sign-in screen's "Cancel"). */
  cancelGoogleSignIn: () => void;
  signOut: () => Promise<void>;
  /** Restores the stored session again, after a start that could not reach the backend. */
  retryRestore: () => Promise<void>;
  refreshSession: () => Promise<void>;
  handleAuthCallbackUrl: (url: string) => Promise<void>;
  clearError: () => void;
  /** A client for the current backend carrying the given token. */
  createClient: (token?: string | null) => RestClient;
}

export interface AuthProviderProps {
  /** The app line the sign-in redirect comes back to. */
  line: BuildLine;
  children: ReactNode;
}

const AuthContext = createContext<AuthState | null>(null);

const sessions = createFileStore('auth.json');
const deepLinks = createDeepLinkSource();

function logFailure(operation: string, error: unknown): void {
  console.error(`[auth:${operation}]`, error);
}

export function AuthProvider({ line, children }: AuthProviderProps) {
  const { apiBaseUrl, scope } = useEnvironment();
  const redirectUri = authRedirectUri(line.scheme);

  const store = useMemo(() => {
    const api = createAuthApi((path, { method, body, token }) =>
      new RestClient({ baseUrl: apiBaseUrl }).request({ path, method, body, token }),
    );
    return new AuthStore({
      api,
      apiBaseUrl,
      scope,
      storage: sessions,
      redirectUri,
      openInBrowser: isDesktop() ? openUrl : null,
      logFailure,
    });
  }, [apiBaseUrl, scope, redirectUri]);

  useEffect(() => {
    void store.bootstrap();
    let live = true;
    const stop = deepLinks.subscribe((url) => void store.handleAuthCallbackUrl(url));
    deepLinks.getInitialUrl().then(
      (url) => {
        if (live && url) void store.handleAuthCallbackUrl(url);
      },
      (error: unknown) => logFailure('callback', error),
    );
    return () => {
      live = false;
      stop();
    };
  }, [store]);

  const snapshot = useSyncExternalStore(store.subscribe, store.getSnapshot);

  const value = useMemo<AuthState>(
    () => ({
      ...snapshot,
      isLoading: snapshot.status === 'restoring' || snapshot.pending !== null,
      isGoogleSigningIn: snapshot.pending === 'google',
      isAuthenticated: snapshot.status === 'signed_in' && snapshot.session !== null && snapshot.accessToken !== null,
      requestEmailOtp: (email) => store.requestEmailOtp(email),
      verifyEmailOtp: (email, code) => store.verifyEmailOtp(email, code),
      signInWithGoogle: () => store.signInWithGoogle(),
      cancelGoogleSignIn: () => store.cancelGoogleSignIn(),
      signOut: () => store.signOut(),
      retryRestore: () => store.bootstrap(),
      refreshSession: () => store.refreshSession(),
      handleAuthCallbackUrl: (url) => store.handleAuthCallbackUrl(url),
      clearError: () => store.clearError(),
      createClient: (token) => new RestClient({ baseUrl: apiBaseUrl, accessToken: token ?? null }),
    }),
    [snapshot, store, apiBaseUrl],
  );

  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

/** The sign-in store, or null where the page is drawn without one. */
export function useOptionalAuth(): AuthState | null {
  return useContext(AuthContext);
}

export function useAuth(): AuthState {
  const value = useContext(AuthContext);
  if (!value) throw new Error('useAuth must be used within AuthProvider');
  return value;
}
