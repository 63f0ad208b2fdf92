import { describe, expect, it } from 'vitest';
import { environmentShortcut } from './shortcuts';

describe('environmentShortcut', () => {
  it.each([
    ['MacIntel', '⌘⇧E'],
    ['macOS', '⌘⇧E'],
    ['iPad', '⌘⇧E'],
    ['Linux x86_64', 'Ctrl+Shift+E'],
    ['Win32', 'Ctrl+Shift+E'],
    ['', 'Ctrl+Shift+E'],
  ])('on %j reads %j', (platform, label) => {
    expect(environmentShortcut(platform)).toBe(label);
  });
});
