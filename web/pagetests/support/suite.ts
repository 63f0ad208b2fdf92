// What every page-test file shares: one server of the built bundle and one browser, started before the
// file's first test and closed after its last.
import { afterAll, beforeAll } from 'vitest';
import { type Browser, launchBrowser } from './browser';
import { type BundleServer, serveBundle } from './server';

export interface PageSuite {
  readonly server: BundleServer;
  readonly browser: Browser;
}

export function pageSuite(): PageSuite {
  let server: BundleServer | undefined;
  let browser: Browser | undefined;
  beforeAll(async () => {
    server = await serveBundle();
    browser = await launchBrowser();
  });
  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });
  const started = <T>(value: T | undefined): T => {
    if (value === undefined) throw new Error('the page suite is used before it has started');
    return value;
  };
  return {
    get server() {
      return started(server);
    },
    get browser() {
      return started(browser);
    },
  };
}

/** The person most tests sign in as, on the "Local" backend. */
export const HOUR = 3_600_000;
export const API = 'http://localhost:3000';
export const SCOPE = JSON.stringify([API, 'user-ann']);

/** Ann's session as the backend answers it, good for the next hour. */
export function user(more: { userName?: string | null } = {}) {
  return {
    userId: 'user-ann',
    userName: 'ann' as string | null,
    userImage: null,
    email: 'ann@example.com',
    admin: false,
    expiresAt: Date.now() + HOUR,
    ...more,
  };
}
