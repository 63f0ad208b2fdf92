// Placeholder until the sign-in store lands: nobody is ever signed in.
import { createContext, type ReactNode, useContext, useMemo } from 'react';
import type { BuildLine } from '../../lib/buildSettings';
import type { RestClient } from '../../lib/restClient';

export type AuthStatus = 'restoring' | 'signed_in' | 'signed_out';
export type AuthPending = 'bootstrap' | 'exchange' | 'otp_request' | 'otp_verify' | 'google' | 'refresh' | 'sign_out';

export interface SessionUser {
  userId: string;
  userName: string | null;
  userImage: string | null;
  email: string | null;
  admin: boolean;
  needsUsername?: boolean;
  expiresAt: number;
}

export interface AuthState {
  status: AuthStatus;
  session: SessionUser | null;
  accessToken: string | null;
  error: string | null;
  pending: AuthPending | null;
  isLoading: boolean;
  isGoogleSigningIn: boolean;
  isAuthenticated: boolean;
  requestEmailOtp(email: string): Promise<unknown>;
  verifyEmailOtp(email: string, code: string): Promise<void>;
  signInWithGoogle(): Promise<void>;
  signOut(): Promise<void>;
  refreshSession(): Promise<void>;
  handleAuthCallbackUrl(url: string): Promise<void>;
  clearError(): void;
  /** A client for the current backend carrying the given token. */
  createClient(token?: string | null): RestClient;
}

export interface AuthProviderProps {
  /** The app line the sign-in redirect comes back to. */
  line: BuildLine;
  children: ReactNode;
}

const AuthContext = createContext<AuthState | null>(null);

const unavailable = async () => {
  throw new Error('Sign-in is not available yet');
};

export function AuthProvider({ children }: AuthProviderProps) {
  const value = useMemo<AuthState>(
    () => ({
      status: 'signed_out',
      session: null,
      accessToken: null,
      error: null,
      pending: null,
      isLoading: false,
      isGoogleSigningIn: false,
      isAuthenticated: false,
      requestEmailOtp: unavailable,
      verifyEmailOtp: unavailable,
      signInWithGoogle: unavailable,
      signOut: async () => {},
      refreshSession: async () => {},
      handleAuthCallbackUrl: async () => {},
      clearError: () => {},
      createClient: () => {
        throw new Error('Sign-in is not available yet');
      },
    }),
    [],
  );
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

export function useAuth(): AuthState {
  const value = useContext(AuthContext);
  if (!value) throw new Error('useAuth must be used within AuthProvider');
  return value;
}
