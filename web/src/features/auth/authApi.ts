// The backend's sign-in requests. Each answer is checked before use; a mismatch fails like a refusal would.
import { z } from 'zod';
import {
  type OtpRequestResult,
  type SessionGrant,
  type SessionUser,
  otpRequestResultSchema,
  sessionAnswerSchema,
  sessionGrantSchema,
  signOutAnswerSchema,
} from './schemas';

export interface AuthRequest {
  method: 'GET' | 'POST';
  body?: unknown;
  /** The bearer token; null sends none. */
  token: string | null;
}

export type AuthRequester = (path: string, request: AuthRequest) => Promise<unknown>;

export class UnexpectedAnswerError extends Error {
  override name = 'UnexpectedAnswerError';
}

export interface AuthApi {
  requestOtp: (email: string) => Promise<OtpRequestResult>;
  verifyOtp: (email: string, code: string) => Promise<SessionGrant>;
  exchangeCode: (code: string) => Promise<SessionGrant>;
  readSession: (token: string) => Promise<SessionUser | null>;
  refresh: (token: string) => Promise<SessionGrant>;
  signOut: (token: string) => Promise<void>;
}

export function createAuthApi(request: AuthRequester): AuthApi {
  async function call<T>(path: string, init: AuthRequest, schema: z.ZodType<T>): Promise<T> {
    const parsed = schema.safeParse(await request(path, init));
    if (!parsed.success) {
      throw new UnexpectedAnswerError(`Unexpected answer from ${path}: ${z.prettifyError(parsed.error)}`);
    }
    return parsed.data;
  }
  return {
    requestOtp: (email) =>
      call(
        '/api/auth/otp/request',
        { method: 'POST', body: { email, flow: 'mobile' }, token: null },
        otpRequestResultSchema,
      ),
    verifyOtp: (email, code) =>
      call('/api/auth/otp/verify', { method: 'POST', body: { email, code }, token: null }, sessionGrantSchema),
    exchangeCode: (code) =>
      call('/api/auth/mobile/exchange', { method: 'POST', body: { code }, token: null }, sessionGrantSchema),
    readSession: async (token) =>
      (await call('/api/auth/session', { method: 'GET', token }, sessionAnswerSchema)).session ?? null,
    refresh: (token) => call('/api/auth/refresh', { method: 'POST', body: {}, token }, sessionGrantSchema),
    signOut: async (token) => {
      await call('/api/auth/signout', { method: 'POST', body: {}, token }, signOutAnswerSchema);
    },
  };
}
