// The shapes of the backend's sign-in answers and of the session kept in auth.json. Unknown members are
// dropped, so a newer backend can add fields without breaking an older app.
import { z } from 'zod';
import { parseJsonText } from '../../lib/jsonText';

const unixMs = z.number().int().positive();
const accessToken = z.string().min(1);

export const sessionUserSchema = z.object({
  userId: z.string().min(1),
  userName: z.string().nullable(),
  userImage: z.string().min(1).nullable(),
  email: z.email().nullable(),
  admin: z.boolean(),
  needsUsername: z.boolean().optional(),
  expiresAt: unixMs,
});
export type SessionUser = z.infer<typeof sessionUserSchema>;

export const sessionGrantSchema = z.object({
  accessToken,
  session: sessionUserSchema,
  expiresAt: unixMs,
});
export type SessionGrant = z.infer<typeof sessionGrantSchema>;

// A missing session reads as signed out, as the desktop's own session check reads it.
export const sessionAnswerSchema = z.object({ session: sessionUserSchema.nullable().optional() });

export const otpRequestResultSchema = z.object({
  success: z.boolean(),
  message: z.string(),
  canResend: z.boolean().optional(),
  nextResendTime: unixMs.optional(),
  expiresAt: unixMs.optional(),
});
export type OtpRequestResult = z.infer<typeof otpRequestResultSchema>;

export const signOutAnswerSchema = z.object({ success: z.boolean() });

/** The record kept per backend in auth.json. */
export interface MobileSession {
  kind: 'mobile_session';
  accessToken: string;
  expiresAt: number;
  session: SessionUser;
}

// A stored session read leniently: only what restoring it needs must be there. The user record's own
// expiry only decides whether the session is asked for before a refresh, so one of another kind reads as none.
const storedSessionSchema = z.object({
  accessToken,
  expiresAt: z.number(),
  session: z.object({ expiresAt: z.number().optional().catch(undefined) }),
});
export type StoredSession = z.infer<typeof storedSessionSchema>;

export const SESSION_KEY_PREFIX = 'zentravo.session.';

export function sessionKey(scope: string): string {
  return SESSION_KEY_PREFIX + scope;
}

export function parseStoredSession(text: string | null | undefined): StoredSession | null {
  return parseJsonText(storedSessionSchema, text);
}
