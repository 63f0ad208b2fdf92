// The sign-in state for one backend: restores the stored session, signs in by e-mail code or through the
// browser, refreshes and signs out. Framework-free so that its rules are tested without a page; the React
// provider only subscribes to it.
import { z } from 'zod';
import { RestClientError } from '../../lib/restClient';
import type { AuthApi } from './authApi';
import { googleStartUrl, makeOAuthState } from './browserSignIn';
import { callbackErrorText, parseAuthCallback } from './callback';
import { type AuthCallbackWait, cancelAuthCallbackWait, waitForAuthCallback } from './callbackWaiter';
import { asHttpFailure, describeAuthError } from './describeAuthError';
import {
  type MobileSession,
  type OtpRequestResult,
  type SessionGrant,
  type SessionUser,
  parseStoredSession,
  sessionKey,
} from './schemas';

export type AuthStatus = 'restoring' | 'signed_in' | 'signed_out';
export type AuthOperation = 'bootstrap' | 'exchange' | 'otp_request' | 'otp_verify' | 'google' | 'refresh' | 'sign_out';

export interface AuthSnapshot {
  status: AuthStatus;
  session: SessionUser | null;
  accessToken: string | null;
  error: string | null;
  pending: AuthOperation | null;
  /**
   * The last restore found a stored session but could not get the backend to confirm it (no connection, a
   * time-out, a server fault), so it kept the session on disk and left this run signed out. The sign-in
   * screen says so and offers to restore again.
   */
  restoreUnreachable: boolean;
}

/** The file store of auth.json, as the store uses it. */
export interface SessionStorage {
  get: (key: string) => Promise<string | null>;
  set: (key: string, value: string) => Promise<void>;
  remove: (key: string) => Promise<void>;
}

export interface AuthStoreOptions {
  api: AuthApi;
  apiBaseUrl: string;
  scope: string;
  storage: SessionStorage;
  redirectUri: string;
  /** Opens the system browser; null where there is none to open (a plain browser preview). */
  openInBrowser: ((url: string) => Promise<void>) | null;
  logFailure: (operation: string, error: unknown) => void;
  now?: () => number;
  waitForCallback?: () => Promise<AuthCallbackWait>;
  cancelCallbackWait?: () => void;
}

const INITIAL: AuthSnapshot = {
  status: 'restoring',
  session: null,
  accessToken: null,
  error: null,
  pending: null,
  restoreUnreachable: false,
};

const MISSING_CODE = 'Missing authorization code from OAuth callback';

/** A stray sign-in code: one this app did not ask for, or asked for and already used. */
export class UnrequestedCodeError extends Error {
  override name = 'UnrequestedCodeError';
  constructor() {
    super('ignored a sign-in code that no sign-in of this app asked for');
  }
}

const invalidGrantSchema = z.object({ error: z.literal('invalid_grant') });

/**
 * Whether a failed restore means the backend no longer accepts the stored session. Only then is it
 * deleted: a network failure, a time-out or a server fault says nothing about the session, and deleting
 * it would sign the person out for good because of a passing outage.
 */
export function isSessionRefusal(error: unknown): boolean {
  const http = asHttpFailure(error);
  if (!http) return false;
  if (http.status >= 400 && http.status < 500) return true;
  // An OAuth-style refusal of the refresh token is final whatever status carries it.
  return invalidGrantSchema.safeParse(http.body).success || http.message === 'invalid_grant';
}

export class AuthStore {
  #snapshot: AuthSnapshot = INITIAL;
  readonly #listeners = new Set<() => void>();
  readonly #options: AuthStoreOptions;
  readonly #key: string;
  #restoring: Promise<void> | null = null;
  // The state of the last browser sign-in started here, until a callback carrying it has been used. It
  // outlives a time-out or a cancel so that a browser that answers late still completes the sign-in.
  #issuedState: string | null = null;

  constructor(options: AuthStoreOptions) {
    this.#options = options;
    this.#key = sessionKey(options.scope);
  }

  get snapshot(): AuthSnapshot {
    return this.#snapshot;
  }

  readonly subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  readonly getSnapshot = (): AuthSnapshot => this.#snapshot;

  #update(change: Partial<AuthSnapshot>): void {
    this.#snapshot = { ...this.#snapshot, ...change };
    for (const listener of [...this.#listeners]) listener();
  }

  #describe(error: unknown): string {
    return describeAuthError(error, this.#options.apiBaseUrl);
  }

  #now(): number {
    return (this.#options.now ?? Date.now)();
  }

  async #establish(accessToken: string, session: SessionUser, expiresAt: number): Promise<void> {
    const record: MobileSession = { kind: 'mobile_session', accessToken, expiresAt, session };
    // Stored first: a session the app shows as signed in must survive a restart.
    await this.#options.storage.set(this.#key, JSON.stringify(record));
    this.#update({ status: 'signed_in', session, accessToken, error: null, restoreUnreachable: false });
  }

  #establishGrant(grant: SessionGrant): Promise<void> {
    return this.#establish(grant.accessToken, grant.session, grant.expiresAt);
  }

  #signedOut(restoreUnreachable = false): void {
    this.#update({ status: 'signed_out', session: null, accessToken: null, error: null, restoreUnreachable });
  }

  /** Restores the stored session; a call while one runs joins it. */
  bootstrap(): Promise<void> {
    this.#restoring ??= this.#restore().finally(() => {
      this.#restoring = null;
    });
    return this.#restoring;
  }

  async #restore(): Promise<void> {
    const { api, storage, logFailure } = this.#options;
    this.#update({ status: 'restoring', pending: 'bootstrap', restoreUnreachable: false });
    try {
      const stored = parseStoredSession(await storage.get(this.#key));
      if (!stored) {
        this.#signedOut();
        return;
      }
      const token = stored.accessToken;
      const userExpiresAt = stored.session.expiresAt;
      if (userExpiresAt !== undefined && userExpiresAt > this.#now()) {
        let user: SessionUser | null;
        try {
          user = await api.readSession(token);
        } catch (error) {
          if (asHttpFailure(error)?.status !== 401) {
            logFailure('bootstrap', error);
            this.#signedOut(true);
            return;
          }
          user = null;
        }
        if (user) {
          await this.#establish(token, user, user.expiresAt);
          return;
        }
      }
      let grant: SessionGrant;
      try {
        grant = await api.refresh(token);
      } catch (error) {
        logFailure('bootstrap', error);
        const refused = isSessionRefusal(error);
        if (refused) await storage.remove(this.#key);
        this.#signedOut(!refused);
        return;
      }
      await this.#establishGrant(grant);
    } catch (error) {
      logFailure('bootstrap', error);
      this.#signedOut();
    } finally {
      this.#update({ pending: null });
    }
  }

  async requestEmailOtp(email: string): Promise<OtpRequestResult> {
    this.#update({ pending: 'otp_request', error: null });
    try {
      const answer = await this.#options.api.requestOtp(email);
      if (!answer.success) throw new RestClientError(answer.message, 400, answer);
      return answer;
    } catch (error) {
      this.#update({ error: this.#describe(error) });
      throw error;
    } finally {
      this.#update({ pending: null });
    }
  }

  async verifyEmailOtp(email: string, code: string): Promise<void> {
    this.#update({ pending: 'otp_verify', error: null });
    try {
      await this.#establishGrant(await this.#options.api.verifyOtp(email, code));
    } catch (error) {
      this.#update({ error: this.#describe(error) });
      throw error;
    } finally {
      this.#update({ pending: null });
    }
  }

  async exchangeCode(code: string): Promise<void> {
    this.#update({ pending: 'exchange', error: null });
    try {
      await this.#establishGrant(await this.#options.api.exchangeCode(code));
    } catch (error) {
      this.#update({ error: this.#describe(error) });
      this.#options.logFailure('exchange', error);
      throw error;
    } finally {
      this.#update({ pending: null });
    }
  }

  async signInWithGoogle(): Promise<void> {
    const { openInBrowser, apiBaseUrl, redirectUri, logFailure } = this.#options;
    if (!openInBrowser) {
      this.#update({ error: 'Google sign-in is not available in this build' });
      return;
    }
    const wait = this.#options.waitForCallback ?? waitForAuthCallback;
    const cancel = this.#options.cancelCallbackWait ?? cancelAuthCallbackWait;
    const state = makeOAuthState();
    this.#issuedState = state;
    this.#update({ pending: 'google', error: null });
    try {
      const waiting = wait();
      try {
        await openInBrowser(googleStartUrl(apiBaseUrl, redirectUri, state));
      } catch (error) {
        cancel();
        await waiting.catch(() => undefined);
        throw error;
      }
      const outcome = await waiting;
      if (outcome.kind === 'cancelled') return;
      const callback = parseAuthCallback(outcome.url);
      if (!callback) throw new Error('Unexpected OAuth callback URL');
      if (callback.kind === 'error') throw new Error(callbackErrorText(callback));
      if (callback.state !== state) throw new Error('OAuth state mismatch — try signing in again');
      if (this.#issuedState === state) this.#issuedState = null;
      if (!callback.code) throw new Error(MISSING_CODE);
      await this.#establishGrant(await this.#options.api.exchangeCode(callback.code));
    } catch (error) {
      this.#update({ error: this.#describe(error) });
      logFailure('google', error);
    } finally {
      this.#update({ pending: null });
    }
  }

  /** Ends a waiting browser sign-in without an error. */
  cancelGoogleSignIn(): void {
    (this.#options.cancelCallbackWait ?? cancelAuthCallbackWait)();
  }

  /**
   * A callback link that no waiting sign-in took (the browser answered after the wait ended, or the app
   * was started by the link). Any web page can open such a link, so a code is exchanged only when it
   * carries the state of the last sign-in started here and not yet completed; a code that does not would
   * otherwise switch the app to whatever account the page chose.
   */
  async handleAuthCallbackUrl(url: string): Promise<void> {
    const callback = parseAuthCallback(url);
    if (!callback) return;
    if (callback.kind === 'error') {
      this.#update({ error: callbackErrorText(callback) });
      return;
    }
    if (this.#issuedState === null || callback.state !== this.#issuedState) {
      this.#options.logFailure('callback', new UnrequestedCodeError());
      return;
    }
    this.#issuedState = null;
    if (!callback.code) {
      this.#update({ error: MISSING_CODE });
      return;
    }
    // The exchange records its own failure in the error line and the log.
    await this.exchangeCode(callback.code).catch(() => undefined);
  }

  async refreshSession(): Promise<void> {
    const token = this.#snapshot.accessToken;
    if (!token) return;
    const { api, logFailure } = this.#options;
    this.#update({ pending: 'refresh' });
    try {
      let user: SessionUser | null;
      try {
        user = await api.readSession(token);
      } catch (error) {
        if (asHttpFailure(error)?.status !== 401) throw error;
        await this.#establishGrant(await api.refresh(token));
        return;
      }
      if (user) await this.#establish(token, user, user.expiresAt);
    } catch (error) {
      logFailure('refresh', error);
      throw error;
    } finally {
      this.#update({ pending: null });
    }
  }

  async signOut(): Promise<void> {
    const { api, storage, logFailure } = this.#options;
    const token = this.#snapshot.accessToken;
    this.#update({ pending: 'sign_out', error: null });
    try {
      if (token) {
        // The backend's answer cannot keep anyone signed in here: the local session goes regardless.
        await api.signOut(token).catch((error: unknown) => logFailure('sign_out', error));
      }
      await storage.remove(this.#key);
    } finally {
      this.#signedOut();
      this.#update({ pending: null });
    }
  }

  clearError(): void {
    this.#update({ error: null });
  }
}
