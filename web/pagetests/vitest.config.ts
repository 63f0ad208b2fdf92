import { defineConfig } from 'vitest/config';

// Page tests drive the built bundle in a real browser; unit tests stay in the main config.
export default defineConfig({
  test: {
    root: new URL('..', import.meta.url).pathname,
    include: ['pagetests/**/*.page.test.ts'],
    environment: 'node',
    globalSetup: ['pagetests/support/globalSetup.ts'],
    // One browser at a time keeps a two-core CI machine responsive.
    fileParallelism: false,
    testTimeout: 30_000,
    hookTimeout: 60_000,
    // A loaded machine can take seconds to paint; a poll that gives up early reports a fault that is not there.
    expect: { poll: { timeout: 15_000 } },
  },
});
