import type { OtpRequestResult } from './schemas';

/** When the code in the person's mailbox stops working, and when another may be asked for. */
export interface OtpTiming {
  expiresAt: number | null;
  nextResendTime: number | null;
}

export const NO_TIMING: OtpTiming = { expiresAt: null, nextResendTime: null };

/**
 * A successful request starts a new code, so both times are the answer's. A refused one (too many
 * requests) leaves the code that was sent before valid and only says when to try again.
 */
export function mergeOtpTiming(timing: OtpTiming, answer: OtpRequestResult): OtpTiming {
  if (answer.success) {
    return { expiresAt: answer.expiresAt ?? null, nextResendTime: answer.nextResendTime ?? null };
  }
  return { expiresAt: timing.expiresAt, nextResendTime: answer.nextResendTime ?? timing.nextResendTime };
}

export interface ExpiryLine {
  text: string;
  expired: boolean;
}

export function describeExpiry(expiresAt: number | null, now: number): ExpiryLine {
  if (expiresAt === null) return { text: 'Use the latest code from your email', expired: false };
  const remaining = Math.max(0, expiresAt - now);
  if (remaining === 0) return { text: 'Code expired', expired: true };
  const seconds = Math.ceil(remaining / 1000);
  const ss = String(seconds % 60).padStart(2, '0');
  return { text: `Code expires in ${Math.floor(seconds / 60)}:${ss}`, expired: false };
}

/** Seconds until another code may be requested; 0 when it may be requested now. */
export function resendWaitSeconds(nextResendTime: number | null, now: number): number {
  if (nextResendTime === null || nextResendTime <= now) return 0;
  return Math.ceil((nextResendTime - now) / 1000);
}
