// What every page-test file shares: one server of the built bundle and one browser, started before the
// file's first test and closed after its last.
import { afterAll, beforeAll } from 'vitest';
import { type Browser, launchBrowser } from './browser';
import { type BundleServer, serveBundle } from './server';
import { type BridgeScript, type Reply, SIGNED_OUT_LINK_STATUS } from './fakeBridge';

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

/**
 * The desktop as Ann left it: signed in on the local backend (her stored session checked once at start),
 * the device link and the terminals bound to her, no terminals and no questions. A test's own answers
 * replace these by command.
 */
export function signedInTerminalsDesktop(answers: Record<string, Reply | Reply[]> = {}): BridgeScript {
  const session = { kind: 'mobile_session', accessToken: 'tok-ann', expiresAt: Date.now() + HOUR, session: user() };
  return {
    stores: {
      'settings.json': { 'zentravo.desktop.environment': JSON.stringify({ preset: 'local' }) },
      'auth.json': { 'zentravo.session.local': JSON.stringify(session) },
    },
    answers: {
      'plugin:http|fetch': { ok: 1 },
      'plugin:http|fetch_send': {
        ok: { status: 200, statusText: '', url: '', headers: [['content-type', 'application/json']] },
      },
      'plugin:http|fetch_read_body': { ok: Buffer.from(JSON.stringify({ session: user() })).toString('base64') },
      device_link_bind_principal: { ok: { ...SIGNED_OUT_LINK_STATUS, state: 'connecting', userId: 'user-ann' } },
      device_link_refresh_capabilities: { ok: null },
      terminal_runtime_enabled: { ok: true },
      terminal_bind_principal: { ok: { scopeId: SCOPE, userId: 'user-ann' } },
      terminal_list: { ok: [] },
      terminal_provider_info: { ok: [] },
      terminal_provider_events: { ok: [] },
      ...answers,
    },
  };
}

/** A running Codex work terminal of Ann's in workspace w1, as the desktop lists it. */
export function terminalRecord(id: string, more: Record<string, unknown> = {}) {
  return {
    id,
    scopeId: SCOPE,
    deviceId: 'dev',
    workspaceId: 'w1',
    channelId: `terminal:${id}`,
    title: `Terminal ${id}`,
    provider: 'codex',
    purpose: 'work',
    cwd: '/src',
    status: 'running',
    stopReason: null,
    providerSessionId: null,
    providerSessionEstablished: false,
    resumeCapabilityVerified: false,
    launchGuardVersion: 1,
    createdAt: 1,
    updatedAt: 1,
    archivedAt: null,
    exitCode: null,
    lastError: null,
    ...more,
  };
}

/** What `terminal_provider_info` answers for one agent. */
export function providerInfo(provider: string, label: string, installed = true) {
  return {
    provider,
    label,
    executable: provider,
    installed,
    supportsExactResume: false,
    eventBridgeReady: false,
    pluginInstallMode: 'none',
    pluginInstallCommand: null,
    pluginInstallSteps: [],
    pluginCatalogVersion: 1,
  };
}
