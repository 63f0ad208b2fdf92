import { describe, expect, it } from 'vitest';
import { describeAge } from './describeAge';

const NOW = Date.UTC(2026, 11, 13, 12, 0, 0);
const S = 1_000;
const M = 60 * S;
const H = 60 * M;
const D = 24 * H;

describe('describeAge', () => {
  it.each([
    ['in the future', -5 * M, 'just now'],
    ['59 seconds', 59 * S, 'just now'],
    ['one minute', M, '1m ago'],
    ['just under an hour', H - 1, '59m ago'],
    ['one hour', H, '1h ago'],
    ['just under a day', D - 1, '23h ago'],
    ['one day', D, '1d ago'],
    ['29 days', 29 * D + 23 * H, '29d ago'],
  ])('%s', (_name, elapsed, expected) => {
    expect(describeAge(NOW - elapsed, NOW)).toBe(expected);
  });

  it('shows a date with the year from 30 days on', () => {
    expect(describeAge(NOW - 30 * D, NOW)).toMatch(/2026/);
  });
});
