import { describe, expect, it } from 'vitest';
import { googleStartUrl } from './browserSignIn';
import { parseAuthCallback } from './callback';
import { describeExpiry, mergeOtpTiming, resendWaitSeconds } from './otpTiming';
import { parseStoredSession } from './schemas';

describe('parseAuthCallback', () => {
  it.each([
    ['zentravo-desktop-beta://auth/callback?code=c1&state=s1', { kind: 'code', code: 'c1', state: 's1' }],
    ['zentravo-desktop-beta://auth/mobile/callback/?code=c1', { kind: 'code', code: 'c1', state: null }],
    ['https://zentravo.com/auth/callback?code=c1&state=s1', { kind: 'code', code: 'c1', state: 's1' }],
    ['https://zentravo.com/x/auth/mobile/callback?code=c1', { kind: 'code', code: 'c1', state: null }],
    [
      'zentravo-desktop-beta://auth/callback?error=access_denied&error_description=You%20said%20no&code=c1',
      { kind: 'error', error: 'access_denied', errorDescription: 'You said no' },
    ],
    [
      'zentravo-desktop-beta://auth/callback?error=access_denied',
      { kind: 'error', error: 'access_denied', errorDescription: null },
    ],
    ['not a url /auth/callback?code=c2&state=s2', { kind: 'code', code: 'c2', state: 's2' }],
    ['not a url ?code=c2', null],
    ['not a url /auth/callback', null],
    ['zentravo-desktop-beta://auth/callback?state=s1', null],
    ['zentravo-desktop-beta://auth/callback?code=', { kind: 'code', code: '', state: null }],
    ['zentravo-desktop-beta://env?code=c1', null],
  ])('%j gives %j', (text, callback) => {
    expect(parseAuthCallback(text)).toEqual(callback);
  });
});

describe('the code screen timing', () => {
  const now = 1_000_000;
  it.each([
    [null, 'Use the latest code from your email', false],
    [now - 1, 'Code expired', true],
    [now, 'Code expired', true],
    [now + 1, 'Code expires in 0:01', false],
    [now + 59_001, 'Code expires in 1:00', false],
    [now + 600_000, 'Code expires in 10:00', false],
    [now + 65_500, 'Code expires in 1:06', false],
  ])('expiry at %j reads %j', (expiresAt, text, expired) => {
    expect(describeExpiry(expiresAt, now)).toEqual({ text, expired });
  });

  it.each([
    [null, 0],
    [now - 5, 0],
    [now, 0],
    [now + 1, 1],
    [now + 29_001, 30],
  ])('resending allowed again at %j waits %j seconds', (next, seconds) => {
    expect(resendWaitSeconds(next, now)).toBe(seconds);
  });

  it.each([
    [
      'success replaces both',
      { success: true, message: '', expiresAt: 9, nextResendTime: 8 },
      { expiresAt: 9, nextResendTime: 8 },
    ],
    ['success without times clears both', { success: true, message: '' }, { expiresAt: null, nextResendTime: null }],
    [
      'refusal keeps expiry, takes wait',
      { success: false, message: '', expiresAt: 9, nextResendTime: 8 },
      { expiresAt: 5, nextResendTime: 8 },
    ],
    ['refusal without wait keeps both', { success: false, message: '' }, { expiresAt: 5, nextResendTime: 4 }],
  ])('%s', (_, answer, merged) => {
    expect(mergeOtpTiming({ expiresAt: 5, nextResendTime: 4 }, answer)).toEqual(merged);
  });
});

describe('parseStoredSession', () => {
  it.each([
    ['{"kind":"mobile_session","accessToken":"t","expiresAt":5,"session":{"userId":"u"}}', true],
    ['{"accessToken":"t","expiresAt":5,"session":{}}', true],
    ['{"accessToken":"","expiresAt":5,"session":{}}', false],
    ['{"accessToken":"t","expiresAt":"5","session":{}}', false],
    ['{"accessToken":"t","expiresAt":5,"session":null}', false],
    ['{"accessToken":"t","expiresAt":5,"session":[]}', false],
    ['{"accessToken":"t","expiresAt":5}', false],
    ['null', false],
    ['{', false],
    [null, false],
  ])('%j is usable: %j', (text, usable) => {
    expect(parseStoredSession(text) !== null).toBe(usable);
  });
});

it('builds the browser sign-in address with the redirect and the state, in that order', () => {
  expect(googleStartUrl('http://127.0.0.1:8787/', 'zentravo-desktop-beta://auth/callback', 'a b')).toBe(
    'http://127.0.0.1:8787/auth/mobile/start-google?redirect_uri=zentravo-desktop-beta%3A%2F%2Fauth%2Fcallback&state=a+b',
  );
});
