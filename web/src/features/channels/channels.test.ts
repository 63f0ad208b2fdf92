import { describe, expect, it } from 'vitest';
import { buildLine } from '../../lib/buildSettings';
import { pointer } from '../../test/channelPointer';
import {
  channelFamily,
  channelPointerSchema,
  describeAge,
  listedPointers,
  progressText,
  resolveChannel,
} from './channels';

describe('channel names', () => {
  it.each([
    ['stable', 'stable'],
    ['beta', 'beta'],
    ['pr-1', 'pr'],
    ['pr-1234567', 'pr'],
    ['pr-12345678', 'none'],
    ['pr-0', 'none'],
    ['pr-01', 'none'],
    ['dev-a', 'dev'],
    ['dev-x-y-2', 'dev'],
    ['dev-', 'none'],
    ['dev--x', 'none'],
    ['dev-Upper', 'none'],
    [`dev-${'a'.repeat(36)}`, 'dev'],
    [`dev-${'a'.repeat(37)}`, 'none'],
    ['nightly', 'none'],
  ])('%s is of family %s', (name, family) => {
    expect(channelFamily(name)).toBe(family);
  });

  it.each<[string, 'stable' | 'beta', string | null, string]>([
    ['the stable line ignores what is stored', 'stable', 'pr-5', 'stable'],
    ['nothing stored', 'beta', null, 'beta'],
    ['a pull-request channel', 'beta', 'pr-5', 'pr-5'],
    ['blanks around the name', 'beta', '  dev-ada  ', 'dev-ada'],
    ['an empty value', 'beta', '   ', 'beta'],
    ['pr-0', 'beta', 'pr-0', 'beta'],
    ['a bare dev-', 'beta', 'dev-', 'beta'],
    ['the stable channel on the beta line', 'beta', 'stable', 'beta'],
    ['a name failing the name rule', 'beta', 'PR-5', 'beta'],
  ])('the followed channel with %s', (_, line, stored, followed) => {
    expect(resolveChannel(buildLine(line), stored)).toBe(followed);
  });
});

describe('channel pointers', () => {
  it('accepts a pointer and drops members it does not know', () => {
    const parsed = channelPointerSchema.parse({ ...pointer(), extra: true });
    expect(parsed).toEqual(pointer());
  });

  it.each<[string, Record<string, unknown>]>([
    ['another schema version', { schemaVersion: 2 }],
    ['an upper-case commit', { headSha: 'ABCDEF0' }],
    ['a short commit', { headSha: 'abc12' }],
    ['a PR number of 0', { prNumber: 0 }],
    ['a negative run', { runId: -1 }],
    ['a date that is not a date-time', { builtAt: 'yesterday' }],
    ['no platforms', { platforms: {} }],
    ['an unknown platform', { platforms: { 'beos-ppc': pointer().platforms['linux-x86_64'] } }],
    [
      'a platform without a signature',
      { platforms: { 'linux-x86_64': { installerUrl: 'https://a', updaterUrl: 'https://b', signature: '' } } },
    ],
    ['an empty version', { version: '' }],
  ])('refuses %s', (_, change) => {
    expect(channelPointerSchema.safeParse({ ...pointer(), ...change }).success).toBe(false);
  });

  it('says that at least one platform is needed', () => {
    const result = channelPointerSchema.safeParse({ ...pointer(), platforms: {} });
    expect(result.error?.issues.map((issue) => issue.message)).toContain('at least one platform');
  });
});

describe('the builds list', () => {
  const list = [
    pointer({ channel: 'dev-ada', kind: 'dev', builtAt: '2026-12-03T00:00:00Z', branch: 'ada/faster-scroll' }),
    pointer({ channel: 'pr-12', kind: 'pr', prNumber: 12, title: 'Old fix', builtAt: '2026-12-01T00:00:00Z' }),
    pointer({ channel: 'stable', line: 'stable', kind: 'stable' }),
    pointer({ channel: 'beta', kind: 'beta', builtAt: '2026-11-01T00:00:00Z', headSha: 'feedface00' }),
    pointer({ channel: 'pr-40', kind: 'pr', prNumber: 40, title: 'Resize Terminals', builtAt: '2026-12-02T00:00:00Z' }),
    pointer({ channel: 'nightly', kind: 'dev' }),
  ];

  it.each([
    [
      'an empty query keeps every beta-line channel, by kind then newest first',
      '',
      ['beta', 'pr-40', 'pr-12', 'dev-ada'],
    ],
    ['a title, in any case', '  resize terminals ', ['pr-40']],
    ['a PR number with its hash', '#12', ['pr-12']],
    ['a branch', 'faster', ['dev-ada']],
    ['a commit', 'feedface', ['beta']],
    ['nothing', 'no such build', []],
  ])('%s', (_, query, channels) => {
    expect(listedPointers(list, query).map((p) => p.channel)).toEqual(channels);
  });
});

describe('texts', () => {
  it.each<[string, Parameters<typeof progressText>[0], string]>([
    ['before any event', null, 'Starting download…'],
    [
      'with a total',
      { downloaded: 5_242_880, total: 20_971_520, phase: 'downloading' },
      'Downloading… 25% (5.0 MB of 20.0 MB)',
    ],
    [
      'more than the total',
      { downloaded: 3_000_000, total: 2_000_000, phase: 'downloading' },
      'Downloading… 100% (2.9 MB of 1.9 MB)',
    ],
    ['a total of 0', { downloaded: 1_048_576, total: 0, phase: 'downloading' }, 'Downloading… 1.0 MB'],
    ['no total', { downloaded: 13_107_200, total: null, phase: 'downloading' }, 'Downloading… 12.5 MB'],
    ['installing', { downloaded: 1, total: 1, phase: 'installing' }, 'Installing…'],
  ])('progress %s', (_, progress, text) => {
    expect(progressText(progress)).toBe(text);
  });

  const now = Date.parse('2026-12-13T12:00:00Z');
  it.each([
    ['in the future', now + 60_000, 'just now'],
    ['59 seconds ago', now - 59_000, 'just now'],
    ['a minute ago', now - 60_000, '1m ago'],
    ['59 minutes 59 seconds ago', now - 3_599_000, '59m ago'],
    ['an hour ago', now - 3_600_000, '1h ago'],
    ['23 hours 59 minutes ago', now - 86_340_000, '23h ago'],
    ['a day ago', now - 86_400_000, '1d ago'],
    ['29 days ago', now - 29 * 86_400_000, '29d ago'],
  ])('the age of a moment %s', (_, moment, text) => {
    expect(describeAge(moment, now)).toBe(text);
  });

  it('gives the date for moments 30 days old and older', () => {
    const moment = now - 30 * 86_400_000;
    expect(describeAge(moment, now)).toBe(
      new Date(moment).toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' }),
    );
  });
});
