import { describe, expect, it } from 'vitest';
import { type DeviceLinkStatus, linkAppearance, linkDetail, principalKey } from './status';

const base: DeviceLinkStatus = {
  enabled: true,
  state: 'online',
  installationId: 'inst-1234567890',
  deviceId: 'dev-1234567890',
  deviceName: 'box (Zentravo Beta)',
  apiBaseUrl: 'http://127.0.0.1:8787',
  userId: 'user-1',
  platform: 'linux',
  appLine: 'beta',
  appVersion: '0.1.0',
  terminals: true,
  lastError: null,
  connectedAt: null,
  lastHeartbeatAt: null,
  nextAttemptAt: null,
  attempt: 0,
};

describe('linkAppearance', () => {
  it.each([
    ['online', 'online', 'bg-success', 'Connected to Local'],
    ['registering', 'pending', 'bg-warning animate-pulse', 'Registering with Local…'],
    ['connecting', 'pending', 'bg-warning animate-pulse', 'Connecting to Local…'],
    ['offline', 'pending', 'bg-warning animate-pulse', 'Reconnecting to Local…'],
    ['disabled', 'off', 'bg-muted-foreground/60', 'Remote control is off'],
    ['signedOut', 'off', 'bg-muted-foreground', 'Not signed in'],
    ['unsupported', 'off', 'bg-muted-foreground', 'Local does not offer device linking'],
    ['unauthorized', 'error', 'bg-destructive', 'Sign in again to reconnect this device'],
    ['revoked', 'error', 'bg-destructive', 'This device was signed out of remote control from the web'],
    ['superseded', 'error', 'bg-destructive', 'Another Zentravo window took this device’s link'],
    ['hibernating', 'off', 'bg-muted-foreground', 'Unknown'],
  ])('%s is %s with %j: %j', (state, tone, dot, headline) => {
    expect(linkAppearance(state, 'Local')).toEqual({ tone, dot, headline });
  });
});

describe('linkDetail', () => {
  const now = 50_000;
  it.each([
    ['online with a user', {}, 'signed in as user-1 · terminals available'],
    ['online without a user, terminals off', { userId: null, terminals: false }, 'terminals off'],
    [
      'offline with all parts',
      { state: 'offline', nextAttemptAt: now + 4_600, attempt: 3, lastError: 'socket closed' },
      'Next attempt in 5s (attempt 3) — socket closed',
    ],
    ['offline, attempt 0, no error', { state: 'offline', nextAttemptAt: now + 1_400 }, 'Next attempt in 1s'],
    [
      'offline, time already passed',
      { state: 'offline', nextAttemptAt: now - 9_000, attempt: 1 },
      'Next attempt in 0s (attempt 1)',
    ],
    ['offline without a next attempt shows the error', { state: 'offline', lastError: 'boom' }, 'boom'],
    ['another state shows the error', { state: 'unauthorized', lastError: 'HTTP 401' }, 'HTTP 401'],
    ['another state without an error is empty', { state: 'connecting', lastError: '' }, ''],
  ])('%s', (_, change, detail) => {
    expect(linkDetail({ ...base, ...change }, now)).toBe(detail);
  });
});

it.each([
  ['http://127.0.0.1:8787', 'u"1', 'tok', '["http://127.0.0.1:8787","u\\"1"]'],
  ['http://127.0.0.1:8787', 'u1', null, null],
  ['http://127.0.0.1:8787', null, 'tok', null],
  ['http://127.0.0.1:8787', '', 'tok', null],
])('the principal key of %j, %j with token %j is %j', (origin, user, token, key) => {
  expect(principalKey(origin, user, token)).toBe(key);
});
