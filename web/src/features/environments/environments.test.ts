import { describe, expect, it } from 'vitest';
import { parseAppLink } from './appLink';
import { isAllowedOrigin, normalizeOrigin, validateCustomOrigin } from './origin';
import { parseStoredSelection, resolveEnvironment } from './selection';

const HINT = 'Enter a URL like https://test.zentravo.com or http://localhost:3000';
const REFUSAL = 'Release builds can only target zentravo.com, *.zentravo.com, *.vercel.app, or localhost';

describe('custom origins', () => {
  it.each([
    // typed text, what normalisation gives, and the field's verdict
    ['http://localhost:3000', 'http://localhost:3000', 'ok'],
    ['localhost:3000', 'https://localhost:3000', REFUSAL],
    ['http://127.0.0.1:8787/some/path?x=1#y', 'http://127.0.0.1:8787', 'ok'],
    ['  zentravo.com  ', 'https://zentravo.com', 'ok'],
    ['HTTPS://PR-12.Zentravo.com/', 'https://pr-12.zentravo.com', 'ok'],
    ['https://my-branch.vercel.app', 'https://my-branch.vercel.app', 'ok'],
    ['https://vercel.app', 'https://vercel.app', REFUSAL],
    ['https://evilzentravo.com', 'https://evilzentravo.com', REFUSAL],
    ['https://zentravo.com.evil.io', 'https://zentravo.com.evil.io', REFUSAL],
    ['http://zentravo.com', 'http://zentravo.com', REFUSAL],
    ['http://localhost.evil.io:3000', 'http://localhost.evil.io:3000', REFUSAL],
    ['http://[::1]:3000', 'http://[::1]:3000', REFUSAL],
    ['ftp://zentravo.com', null, HINT],
    ['https://', null, HINT],
    ['   ', null, HINT],
    ['https://exa mple.com', null, HINT],
  ])('%j normalises to %j and is judged %j', (typed, origin, verdict) => {
    expect(normalizeOrigin(typed)).toBe(origin);
    const check = validateCustomOrigin(typed);
    expect(check).toEqual(verdict === 'ok' ? { ok: true, origin } : { ok: false, error: verdict });
  });

  it.each([
    ['https://zentravo.com/', true],
    ['https://zentravo.com/api', false],
    ['https://zentravo.com/?a=1', false],
    ['https://zentravo.com/#top', false],
    ['http://127.0.0.1:1', true],
    ['ws://localhost:3000', false],
    ['not a url', false],
  ])('isAllowedOrigin(%j) is %j', (text, allowed) => {
    expect(isAllowedOrigin(text)).toBe(allowed);
  });
});

describe('resolveEnvironment', () => {
  it.each([
    [{ preset: 'production' }, 'production', 'https://zentravo.com', 'Production', true],
    [{ preset: 'test' }, 'test', 'https://test.zentravo.com', 'Test', false],
    [{ preset: 'local' }, 'local', 'http://localhost:3000', 'Local', false],
    [
      { preset: 'custom', apiBaseUrl: 'http://127.0.0.1:8787' },
      '127.0.0.1_8787',
      'http://127.0.0.1:8787',
      '127.0.0.1:8787',
      false,
    ],
    [
      { preset: 'custom', apiBaseUrl: 'https://pr-7.zentravo.com/' },
      'pr-7.zentravo.com',
      'https://pr-7.zentravo.com',
      'pr-7.zentravo.com',
      false,
    ],
    [
      { preset: 'custom', apiBaseUrl: 'https://x.vercel.app', label: '  PR 7  ' },
      'x.vercel.app',
      'https://x.vercel.app',
      'PR 7',
      false,
    ],
    [
      { preset: 'custom', apiBaseUrl: 'http://localhost:3000', label: '   ' },
      'localhost_3000',
      'http://localhost:3000',
      'localhost:3000',
      false,
    ],
  ] as const)('%j has scope %j, origin %j and label %j', (selection, scope, origin, label, isProduction) => {
    const env = resolveEnvironment(selection);
    expect(env).toMatchObject({ scope, apiBaseUrl: origin, webBaseUrl: origin, label, isProduction });
  });
});

describe('parseStoredSelection', () => {
  it.each([
    ['{"preset":"test"}', { preset: 'test' }],
    ['{"preset":"local","apiBaseUrl":"https://x.zentravo.com"}', { preset: 'local' }],
    [
      '{"preset":"custom","apiBaseUrl":"http://127.0.0.1:8787/"}',
      { preset: 'custom', apiBaseUrl: 'http://127.0.0.1:8787' },
    ],
    [
      '{"preset":"custom","apiBaseUrl":"https://a.zentravo.com","label":" A "}',
      { preset: 'custom', apiBaseUrl: 'https://a.zentravo.com', label: 'A' },
    ],
    [
      '{"preset":"custom","apiBaseUrl":"https://a.zentravo.com","label":7}',
      { preset: 'custom', apiBaseUrl: 'https://a.zentravo.com' },
    ],
    ['{"preset":"custom","apiBaseUrl":"https://evil.example"}', null],
    ['{"preset":"custom"}', null],
    ['{"preset":"staging"}', null],
    ['{"preset":"Test"}', null],
    ['["test"]', null],
    ['"test"', null],
    ['{not json', null],
    [null, null],
  ])('%j gives %j', (stored, selection) => {
    expect(parseStoredSelection(stored)).toEqual(selection);
  });
});

describe('parseAppLink', () => {
  it.each([
    ['zentravo-desktop-beta://env?preset=TEST', { kind: 'environment', preset: 'test' }],
    ['zentravo-desktop-beta://env/?preset=%20local%20', { kind: 'environment', preset: 'local' }],
    [
      'zentravo-desktop-beta://env?preset=staging&origin=https://a.vercel.app',
      { kind: 'environment', preset: 'custom', origin: 'https://a.vercel.app' },
    ],
    [
      'zentravo-desktop-beta://env?origin=https://evil.example',
      { kind: 'environment', preset: 'custom', origin: 'https://evil.example' },
    ],
    ['zentravo-desktop-beta://env?preset=staging', null],
    ['zentravo-desktop-beta://env?origin=%20%20', null],
    ['https://zentravo.com/env?preset=test', { kind: 'environment', preset: 'test' }],
    ['https://env/?preset=test', null],
    ['zentravo-desktop-beta://preview?channel=pr-123', { kind: 'preview', channel: 'pr-123' }],
    ['zentravo-desktop-beta://preview?channel=PR-123', null],
    ['zentravo-desktop-beta://preview', null],
    ['zentravo-desktop-beta://auth/callback?code=1', null],
    ['env?preset=test', null],
  ])('%j gives %j', (text, link) => {
    expect(parseAppLink(text)).toEqual(link);
  });
});
