import { describe, expect, it } from 'vitest';
import { desktopPolicy } from './support/policy';

// The page tests are only as strict as the policy they serve; a misread policy would pass anything.
describe('the policy read from the desktop sources', () => {
  it('keeps the directives in order with every named origin resolved', () => {
    const policy = desktopPolicy();
    expect(policy.split('; ').map((d) => d.split(' ')[0])).toEqual([
      'default-src',
      'script-src',
      'style-src',
      'img-src',
      'font-src',
      'connect-src',
    ]);
    expect(policy).toContain("script-src 'self';");
    expect(policy).toContain('https://*.zentravo.com https://*.vercel.app');
    expect(policy).toMatch(/wss:\/\/\*\.zentravo\.com https:\/\/downloads\.zentravo\.com$/);
  });
});
