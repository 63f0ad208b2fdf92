// The desktop's device-link status as the page reads it, and the words and colours each state is shown with.
import { z } from 'zod';

export const deviceLinkStatusSchema = z.object({
  enabled: z.boolean(),
  // Kept as text: a desktop newer than this page may report a state the table below does not know yet.
  state: z.string(),
  installationId: z.string(),
  deviceId: z.string().nullable(),
  deviceName: z.string(),
  apiBaseUrl: z.string().nullable(),
  userId: z.string().nullable(),
  platform: z.string(),
  appLine: z.string(),
  appVersion: z.string(),
  terminals: z.boolean(),
  lastError: z.string().nullable(),
  connectedAt: z.number().nullable(),
  lastHeartbeatAt: z.number().nullable(),
  nextAttemptAt: z.number().nullable(),
  attempt: z.number(),
});
export type DeviceLinkStatus = z.infer<typeof deviceLinkStatusSchema>;

export type LinkTone = 'online' | 'pending' | 'off' | 'error';

export interface LinkAppearance {
  tone: LinkTone;
  /** Tailwind classes for the status dot. */
  dot: string;
  headline: string;
}

const DOT = {
  success: 'bg-success',
  pending: 'bg-warning animate-pulse',
  disabled: 'bg-muted-foreground/60',
  muted: 'bg-muted-foreground',
  destructive: 'bg-destructive',
} as const;

export function linkAppearance(state: string, label: string): LinkAppearance {
  switch (state) {
    case 'online':
      return { tone: 'online', dot: DOT.success, headline: `Connected to ${label}` };
    case 'registering':
      return { tone: 'pending', dot: DOT.pending, headline: `Registering with ${label}…` };
    case 'connecting':
      return { tone: 'pending', dot: DOT.pending, headline: `Connecting to ${label}…` };
    case 'offline':
      return { tone: 'pending', dot: DOT.pending, headline: `Reconnecting to ${label}…` };
    case 'disabled':
      return { tone: 'off', dot: DOT.disabled, headline: 'Remote control is off' };
    case 'signedOut':
      return { tone: 'off', dot: DOT.muted, headline: 'Not signed in' };
    case 'unsupported':
      return { tone: 'off', dot: DOT.muted, headline: `${label} does not offer device linking` };
    case 'unauthorized':
      return { tone: 'error', dot: DOT.destructive, headline: 'Sign in again to reconnect this device' };
    case 'revoked':
      return {
        tone: 'error',
        dot: DOT.destructive,
        headline: 'This device was signed out of remote control from the web',
      };
    case 'superseded':
      return { tone: 'error', dot: DOT.destructive, headline: 'Another Zentravo window took this device’s link' };
    default:
      return { tone: 'off', dot: DOT.muted, headline: 'Unknown' };
  }
}

/** The line under the headline; computed when shown, so a countdown reads right as of that render. */
export function linkDetail(status: DeviceLinkStatus, now: number): string {
  if (status.state === 'online') {
    const parts = status.userId ? [`signed in as ${status.userId}`] : [];
    parts.push(status.terminals ? 'terminals available' : 'terminals off');
    return parts.join(' · ');
  }
  if (status.state === 'offline' && status.nextAttemptAt !== null) {
    const seconds = Math.max(0, Math.round((status.nextAttemptAt - now) / 1000));
    let text = `Next attempt in ${seconds}s`;
    if (status.attempt > 0) text += ` (attempt ${status.attempt})`;
    if (status.lastError) text += ` — ${status.lastError}`;
    return text;
  }
  return status.lastError ?? '';
}

/** The account the link should work for: the same pair the desktop keys terminals by. */
export function principalKey(
  apiBaseUrl: string,
  userId: string | null | undefined,
  token: string | null,
): string | null {
  if (!userId || !token) return null;
  return JSON.stringify([apiBaseUrl, userId]);
}
