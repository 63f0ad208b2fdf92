import { describe, expect, it } from 'vitest';
import { coverHue, resolveWebUrl, toWorkspaceSummary } from './cardModel';
import type { JamSummary } from './schemas';

const WEB = 'https://web.example.com';

function item(overrides: Partial<JamSummary> = {}): JamSummary {
  return { id: 'jam-1', name: 'Recipes', createdAt: 1_000, ...overrides };
}

describe('resolveWebUrl', () => {
  it.each([
    ['absolute https stays', 'https://cdn.example.com/a.png', WEB, 'https://cdn.example.com/a.png'],
    ['absolute in any case stays', 'HTTP://cdn.example.com/a.png', WEB, 'HTTP://cdn.example.com/a.png'],
    ['rooted path joins the origin', '/covers/a.png', WEB, `${WEB}/covers/a.png`],
    ['bare path gets one slash', 'covers/a.png', WEB, `${WEB}/covers/a.png`],
    ['origin with trailing slash', 'covers/a.png', `${WEB}/`, `${WEB}/covers/a.png`],
    ['rooted path, origin with trailing slash', '/a.png', `${WEB}/`, `${WEB}/a.png`],
    ['blanks around are dropped', '  /a.png ', WEB, `${WEB}/a.png`],
    ['blank is none', '   ', WEB, null],
    ['null is none', null, WEB, null],
  ])('%s', (_name, value, origin, expected) => {
    expect(resolveWebUrl(value, origin)).toBe(expected);
  });
});

describe('a list item as a workspace card', () => {
  it.each<[string, Partial<JamSummary>, Partial<ReturnType<typeof toWorkspaceSummary>>]>([
    ['blank name', { name: '   ' }, { name: 'Untitled workspace' }],
    ['name and description trimmed', { name: ' Recipes ', description: '  ' }, { name: 'Recipes', description: null }],
    ['claw in any case is an agent', { type: 'Claw' }, { kind: 'agent' }],
    ['agent type', { type: 'AGENT' }, { kind: 'agent' }],
    ['other types are apps', { type: 'web-app' }, { kind: 'web-app' }],
    ['no type is an app', { type: null }, { kind: 'web-app' }],
    ['published beats building', { hasPublishedRoom: true, roomStates: ['building'] }, { stage: 'published' }],
    ['building beats planning', { roomStates: ['question', 'merged'] }, { stage: 'building' }],
    ['awaiting a decision is building', { roomStates: ['awaiting_user_decision'] }, { stage: 'building' }],
    ['a question is planning', { roomStates: ['done', 'question'] }, { stage: 'planning' }],
    ['unknown states are idle', { roomStates: ['archived'] }, { stage: 'idle' }],
    ['no states are idle', {}, { stage: 'idle', isPublic: false, hasPublishedRoom: false, organizationId: null }],
    ['newest of the three times', { lastEditedAt: 5_000, updatedAt: 3_000 }, { lastActivityAt: 5_000 }],
    ['missing times count nothing', { updatedAt: null }, { lastActivityAt: 1_000 }],
    ['primary room trimmed', { primaryRoomId: '  ' }, { primaryRoomId: null }],
    [
      'first cover that resolves',
      { coverImageUrl: ' ', previewPosterUrl: 'poster.png', previewScreenshotUrl: 'https://x/s.png' },
      { coverUrl: `${WEB}/poster.png` },
    ],
    ['no cover at all', { coverImageUrl: null }, { coverUrl: null }],
    ['icon resolved', { iconUrl: '/i.png' }, { iconUrl: `${WEB}/i.png` }],
  ])('%s', (_name, overrides, expected) => {
    expect(toWorkspaceSummary(item(overrides), WEB)).toMatchObject(expected);
  });
});

describe('coverHue', () => {
  it.each([
    ['empty id', '', 0],
    ['one letter', 'a', 97],
    // 31-based hash overflows 32 bits for this id; the sign must be taken before the modulo.
    ['overflowing hash', 'jam-0123456789abcdef', Math.abs(javaHash('jam-0123456789abcdef')) % 360],
  ])('%s', (_name, id, expected) => {
    expect(coverHue(id)).toBe(expected);
  });
});

// The reference hash, computed with BigInt so it cannot share a fault with the code under test.
function javaHash(text: string): number {
  let hash = 0n;
  for (const ch of text) hash = BigInt.asIntN(32, hash * 31n + BigInt(ch.charCodeAt(0)));
  return Number(hash);
}
