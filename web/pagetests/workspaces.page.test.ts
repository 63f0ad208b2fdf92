import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { openPage } from './support/browser';
import { HOUR, pageSuite, user } from './support/suite';
import { type HttpReply, type Reply, SIGNED_OUT_LINK_STATUS } from './support/fakeBridge';

const suite = pageSuite();

const LOCAL = 'http://localhost:3000';
// One transparent pixel.
const PIXEL = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';
const LIST = 'GET /api/jam/list?preview=lite&limit=50';

const ok = (body: unknown): HttpReply => ({ status: 200, body });

function jamItem(id: string, name: string, extra: Record<string, unknown> = {}) {
  return { id, name, createdAt: Date.now() - 2 * HOUR, ...extra };
}

/** The backend of one workspace "jam-1" with two channels, an app with a goal, and one agent. */
function workspaceRoutes(id = 'jam-1', flag = true): Record<string, HttpReply | HttpReply[]> {
  const room = (roomId: string, title: string, createdAt: number, workspace: Record<string, unknown> = {}) => ({
    id: roomId,
    title,
    createdAt,
    metadata: { workspace },
  });
  return {
    [`GET /api/jam/${id}`]: ok({ jam: { id, name: 'Recipe Planner', iconUrl: null } }),
    [`GET /api/feature-flags/workspaces?jamId=${id}`]: ok({ enabled: flag, userId: 'user-ann' }),
    [`GET /api/jam/${id}/workspace`]: ok({
      homeRoom: { id, name: 'Home' },
      agents: [{ id: 'agent-1', agentUsername: 'builder', displayName: 'Builder Bot' }],
      apps: [],
      activity: [],
    }),
    [`GET /api/jam/${id}/workspace/rooms`]: ok({
      rooms: [
        room(id, 'Home', 100),
        room('general', 'general', 3),
        room('ideas', '#ideas', 5),
        room('shop', 'Shop', 4, { kind: 'app' }),
        room('checkout', 'Checkout', 2, { kind: 'goal', appRoomId: 'shop' }),
      ],
    }),
  };
}

/** A desktop where ann's session on the local backend is stored and still good. */
function signedInDesktop(
  http: Record<string, HttpReply | HttpReply[]>,
  session = user(),
  answers: Record<string, Reply | Reply[]> = {},
) {
  const stored = { kind: 'mobile_session', accessToken: 'tok-ann', expiresAt: Date.now() + HOUR, session };
  return openPage(suite.browser, {
    desktop: {
      stores: {
        'settings.json': { 'zentravo.desktop.environment': JSON.stringify({ preset: 'local' }) },
        'auth.json': { 'zentravo.session.local': JSON.stringify(stored) },
      },
      answers: {
        device_link_bind_principal: { ok: { ...SIGNED_OUT_LINK_STATUS, state: 'connecting', userId: 'user-ann' } },
        'plugin:opener|open_url': { ok: null },
        ...answers,
      },
      http: { 'GET /api/auth/session': ok({ session }), ...http },
    },
  });
}

const text = (page: Page, testId: string) => page.getByTestId(testId).textContent();

describe('the workspace list', () => {
  it('shows placeholders while loading, then the cards in the order of the answer', async () => {
    const { page, bridge, problems } = await signedInDesktop({
      [LIST]: {
        status: 200,
        delayMs: 1_500,
        body: {
          jams: [
            jamItem('jam-2', '  ', { type: 'CLAW', hasPublishedRoom: true, roomStates: ['building'], isPublic: true }),
            jamItem('jam-1', 'Recipe Planner', { roomStates: ['question'], coverImageUrl: 'covers/r.png' }),
          ],
        },
      },
    });
    // The cover is a picture on the backend's web origin; no backend listens here.
    await page.route(`${LOCAL}/covers/**`, (route) =>
      route.fulfill({ status: 200, contentType: 'image/png', body: Buffer.from(PIXEL, 'base64') }),
    );
    await page.goto(suite.server.origin + '/#/workspaces');
    await expect.poll(() => text(page, 'workspaces-status')).toBe('Loading from Local…');
    expect(await page.getByTestId('workspaces-loading').locator(':scope > div').count()).toBe(6);
    expect(await page.getByTestId('workspaces-refresh').isDisabled()).toBe(true);

    await expect.poll(() => text(page, 'workspaces-status'), { timeout: 5_000 }).toBe('2 on Local');
    const cards = page.getByTestId('workspaces-grid').locator('a');
    expect(await cards.evaluateAll((links) => links.map((a) => a.getAttribute('data-testid')))).toEqual([
      'workspace-card-jam-2',
      'workspace-card-jam-1',
    ]);
    const untitled = page.getByTestId('workspace-card-jam-2');
    expect(await untitled.getByTestId('workspace-card-name').textContent()).toBe('Untitled workspace');
    expect(await untitled.getByTestId('workspace-card-stage').textContent()).toBe('Published');
    expect(await untitled.textContent()).toContain('Agent');
    expect(await untitled.textContent()).not.toContain('Private');
    const planner = page.getByTestId('workspace-card-jam-1');
    expect(await planner.getByTestId('workspace-card-stage').textContent()).toBe('Planning');
    expect(await planner.locator('img').getAttribute('src')).toBe(`${LOCAL}/covers/r.png`);
    expect(await planner.textContent()).toContain('Edited 2h ago');

    const sent = (await bridge!.calls('plugin:http|fetch')).map(
      (call) => call.args.request as { url: string; headers: [string, string][] },
    );
    const list = sent.find((request) => request.url.includes('/api/jam/list'))!;
    expect(list.url).toBe(`${LOCAL}/api/jam/list?preview=lite&limit=50`);
    expect(Object.fromEntries(list.headers.map(([k, v]) => [k.toLowerCase(), v]))).toMatchObject({
      authorization: 'Bearer tok-ann',
      'cache-control': 'no-cache',
      pragma: 'no-cache',
    });
    expect(await problems.list()).toEqual([]);
    await page.close();
  });

  it.each([
    ['a refusal', { status: 502, body: { error: 'bad gateway' } }, 'Failed to load your jams (HTTP 502)'],
    ['an answer of the wrong shape', { status: 200, body: { jams: [{ id: '' }] } }, null],
  ])('shows %s with Try again and Change environment', async (_name, reply, message) => {
    const { page, problems } = await signedInDesktop({ [LIST]: reply });
    await page.goto(suite.server.origin + '/#/workspaces');
    await page.getByTestId('workspaces-error').waitFor({ timeout: 10_000 });
    expect(await text(page, 'workspaces-status')).toBe('Could not load your workspaces.');
    const shown = await text(page, 'workspaces-error-text');
    if (message) expect(shown).toBe(message);
    else expect(shown).not.toBe('');

    await page.getByTestId('workspaces-change-environment').click();
    await page.getByTestId('environment-sheet').waitFor();
    expect(await problems.list()).toEqual([]);
    await page.close();
  });

  it('says there are none yet, asks a new account for its profile, and recovers on Try again', async () => {
    const { page, bridge, problems } = await signedInDesktop(
      { [LIST]: [{ status: 500, body: null }] },
      user({ userName: null }),
    );
    await page.goto(suite.server.origin + '/#/workspaces');
    await page.getByTestId('workspaces-error').waitFor({ timeout: 10_000 });
    await page.getByTestId('workspaces-profile').waitFor();

    await bridge!.route(LIST, ok({ jams: [] }));
    await page.getByTestId('workspaces-retry').click();
    await page.getByTestId('workspaces-empty').waitFor();
    expect(await text(page, 'workspaces-status')).toBe('0 on Local');
    await page.getByTestId('workspaces-create').click();
    await expect
      .poll(async () => (await bridge!.calls('plugin:opener|open_url')).map((call) => call.args.url))
      .toEqual([`${LOCAL}/jam/home`]);
    expect(await problems.list()).toEqual([]);
    await page.close();
  });
});

describe('the workspace list after a switch of backend', () => {
  it('never shows the other backend’s list for the same user id while its own loads', async () => {
    // The same account id, signed in on the local backend and on one at 127.0.0.1:8787.
    const stored = (token: string) =>
      JSON.stringify({ kind: 'mobile_session', accessToken: token, expiresAt: Date.now() + HOUR, session: user() });
    const { page, problems } = await openPage(suite.browser, {
      desktop: {
        stores: {
          'settings.json': { 'zentravo.desktop.environment': JSON.stringify({ preset: 'local' }) },
          'auth.json': {
            'zentravo.session.local': stored('tok-local'),
            'zentravo.session.127.0.0.1_8787': stored('tok-lan'),
          },
        },
        answers: {
          device_link_bind_principal: { ok: { ...SIGNED_OUT_LINK_STATUS, state: 'connecting', userId: 'user-ann' } },
        },
        http: {
          'GET /api/auth/session': ok({ session: user() }),
          // Both backends answer on the same path: the local one first, then the other one, slowly.
          [LIST]: [
            ok({ jams: [jamItem('jam-local', 'Local Planner')] }),
            { status: 200, delayMs: 2_000, body: { jams: [jamItem('jam-lan', 'LAN Planner')] } },
          ],
        },
      },
    });
    await page.goto(suite.server.origin + '/#/workspaces');
    await expect.poll(() => text(page, 'workspaces-status')).toBe('1 on Local');

    await page.keyboard.press('Control+Shift+E');
    await page.getByTestId('environment-option-custom').check();
    await page.getByTestId('environment-custom-origin').fill('http://127.0.0.1:8787');
    await page.getByTestId('environment-apply').click();
    await page.getByTestId('environment-sheet').waitFor({ state: 'detached' });
    await expect.poll(() => text(page, 'workspaces-status')).toMatch(/127\.0\.0\.1:8787/);
    // While the second backend's list is on its way: its own loading state, never the first one's cards.
    expect(await text(page, 'workspaces-status')).toBe('Loading from 127.0.0.1:8787…');
    expect(await page.getByTestId('workspace-card-jam-local').count()).toBe(0);
    await expect.poll(() => text(page, 'workspaces-status'), { timeout: 5_000 }).toBe('1 on 127.0.0.1:8787');
    expect(await page.getByTestId('workspace-card-jam-lan').count()).toBe(1);
    expect(await problems.list()).toEqual([]);
    await page.close();
  });
});

describe('the workspace page', () => {
  it('opens from its card with its rooms, agents and home view', async () => {
    const { page, problems } = await signedInDesktop({
      [LIST]: ok({ jams: [jamItem('jam-1', 'Recipe Planner')] }),
      ...workspaceRoutes(),
    });
    await page.goto(suite.server.origin + '/#/workspaces');
    await page.getByTestId('workspace-card-jam-1').click();
    await page.getByTestId('workspace-home').waitFor();
    expect(new URL(page.url()).hash).toBe('#/workspace/jam-1');
    expect(await text(page, 'workspace-name')).toBe('Recipe Planner');
    expect(await text(page, 'workspace-greeting')).toMatch(/^(Up late|Good morning|Good afternoon|Good evening), ann$/);
    expect(await page.getByTestId('workspace-top-bar').getAttribute('data-variant')).toBe('full');

    const sidebar = page.getByRole('navigation', { name: 'Workspace sidebar' });
    const rows = await sidebar
      .getByTestId('sidebar-channels')
      .locator('[data-testid^="sidebar-room-"]')
      .allTextContents();
    expect(rows).toEqual(['#ideas', 'general']);
    expect(await sidebar.getByTestId('sidebar-app-shop').allTextContents()).toEqual(['ShopCheckout']);
    expect(await sidebar.getByTestId('sidebar-agent-agent-1').textContent()).toBe('BBBuilder Bot');
    expect(await sidebar.getByTestId('sidebar-terminals').count()).toBe(0);

    // A room title that carries its sign is shown with one.
    await sidebar.getByTestId('sidebar-room-ideas').click();
    expect(await text(page, 'workspace-placeholder-title')).toBe('#ideas');
    expect(await page.getByTestId('workspace-top-bar').getAttribute('data-variant')).toBe('minimal');
    await sidebar.getByTestId('sidebar-nav-inbox').click();
    expect(await text(page, 'workspace-placeholder-title')).toBe('Inbox');
    expect(await problems.list()).toEqual([]);
    await page.close();
  });

  it('shows only Home and the not-a-workspace view when the backend says it is not a workspace', async () => {
    const { page, problems } = await signedInDesktop(workspaceRoutes('jam-1', false));
    await page.goto(suite.server.origin + '/#/workspace/jam-1');
    await page.getByTestId('workspace-not-enabled').waitFor();
    const nav = await page
      .locator('[data-testid^="sidebar-nav-"]')
      .evaluateAll((items) => items.map((i) => i.textContent));
    expect(nav).toEqual(['Home']);
    expect(await page.getByTestId('sidebar-channels').count()).toBe(0);
    expect(await page.getByTestId('workspace-top-bar').getAttribute('data-variant')).toBe('full');
    expect(await problems.list()).toEqual([]);
    await page.close();
  });

  it.each<[string, string, HttpReply, string, string | null]>([
    [
      'a missing workspace',
      'GET /api/jam/jam-1',
      { status: 404, body: { error: 'Jam not found' } },
      'This workspace no longer exists',
      null,
    ],
    [
      'a workspace of others',
      'GET /api/jam/jam-1',
      { status: 403, body: { error: 'no' } },
      "You don't have access to this workspace",
      null,
    ],
    [
      'a backend without desktop access',
      'GET /api/jam/jam-1',
      { status: 401, body: { error: 'no' } },
      "Local can't open workspaces for the desktop app yet",
      null,
    ],
    [
      'a flag answer for another account',
      'GET /api/feature-flags/workspaces?jamId=jam-1',
      ok({ enabled: true, userId: 'user-bob' }),
      "Couldn't load this workspace",
      'Workspaces flag response does not match the authenticated user',
    ],
    [
      'a failing channel list',
      'GET /api/jam/jam-1/workspace/rooms',
      { status: 500, body: null },
      "Couldn't load this workspace",
      'Loading channels failed (HTTP 500)',
    ],
  ])('explains %s', async (_name, key, reply, title, message) => {
    const { page, problems } = await signedInDesktop({ ...workspaceRoutes(), [key]: reply });
    await page.goto(suite.server.origin + '/#/workspace/jam-1');
    await expect.poll(() => text(page, 'workspace-error-title')).toBe(title);
    if (message) expect(await text(page, 'workspace-error-text')).toBe(message);
    expect(await problems.list()).toEqual([]);
    await page.close();
  });

  it('reads a refusal that names workspaces as not enabled, in any case, as a jam that is not a workspace', async () => {
    const { page, problems } = await signedInDesktop({
      ...workspaceRoutes(),
      'GET /api/jam/jam-1': { status: 404, body: { error: 'Workspaces Not Enabled' } },
    });
    await page.goto(suite.server.origin + '/#/workspace/jam-1');
    await page.getByTestId('workspace-not-enabled').waitFor();
    expect(await problems.list()).toEqual([]);
    await page.close();
  });

  it('closes a menu on Escape or a press outside, and runs an entry after closing', async () => {
    const { page, bridge, problems } = await signedInDesktop({
      [LIST]: ok({ jams: [jamItem('jam-1', 'Recipe Planner')] }),
      ...workspaceRoutes(),
    });
    await page.goto(suite.server.origin + '/#/workspace/jam-1');
    await page.getByTestId('workspace-home').waitFor();
    const button = page.getByTestId('workspace-menu-button');
    const menu = page.getByTestId('workspace-menu');

    await button.click();
    await menu.waitFor();
    await page.keyboard.press('Escape');
    expect(await menu.count()).toBe(0);
    await button.click();
    await page.getByTestId('workspace-greeting').click();
    expect(await menu.count()).toBe(0);

    await button.click();
    await page.getByTestId('menu-open-web').click();
    expect(await menu.count()).toBe(0);
    await expect
      .poll(async () => (await bridge!.calls('plugin:opener|open_url')).map((call) => call.args.url))
      .toEqual([`${LOCAL}/jam/jam-1/room/jam-1?view=home`]);

    await page.getByTestId('profile-menu-button').click();
    expect(await page.getByTestId('profile-menu').getByRole('menuitem').allTextContents()).toEqual([
      'Environment · Local',
      'Devices & remote control',
      'Builds & channels',
      'All workspaces',
      'Sign out',
    ]);
    await page.getByTestId('menu-profile-workspaces').click();
    await page.getByTestId('workspaces-screen').waitFor();
    expect(new URL(page.url()).hash).toBe('#/workspaces');
    expect(await problems.list()).toEqual([]);
    await page.close();
  });

  it('lists the local terminals and loads the terminals view only when it is opened', async () => {
    const scope = JSON.stringify([LOCAL, 'user-ann']);
    const terminal = (id: string, status: string, provider: string) => ({
      id,
      scopeId: scope,
      deviceId: 'dev',
      workspaceId: 'jam-1',
      channelId: 'c',
      title: `Terminal ${id}`,
      provider,
      purpose: 'work',
      cwd: '/src',
      status,
      stopReason: null,
      providerSessionId: null,
      providerSessionEstablished: false,
      resumeCapabilityVerified: false,
      launchGuardVersion: 1,
      createdAt: 1,
      updatedAt: id === 't1' ? 2 : 1,
      archivedAt: null,
      exitCode: null,
      lastError: null,
    });
    const { page, problems } = await signedInDesktop(workspaceRoutes(), user(), {
      device_link_clear_principal: { ok: SIGNED_OUT_LINK_STATUS },
      device_link_refresh_capabilities: { ok: null },
      terminal_runtime_enabled: { ok: true },
      terminal_bind_principal: { ok: { scopeId: scope, userId: 'user-ann' } },
      terminal_clear_principal: { ok: null },
      terminal_list: { ok: [terminal('t1', 'running', 'codex'), terminal('t2', 'archived', 'shell')] },
      terminal_provider_info: { ok: [] },
      terminal_provider_events: { ok: [] },
    });
    await page.goto(suite.server.origin + '/#/workspace/jam-1');
    const section = page.getByTestId('sidebar-terminals');
    await expect
      .poll(() => section.locator('[data-testid^="sidebar-terminal-"]').allTextContents())
      .toEqual(['Terminal t1']);
    expect(await section.locator('[data-provider]').getAttribute('data-provider')).toBe('codex');
    const chunkRequested = () => suite.server.requests.some((path) => path.includes('TerminalsView'));
    expect(chunkRequested()).toBe(false);

    await page.getByTestId('sidebar-terminal-t1').click();
    await page.getByTestId('terminals-view').waitFor();
    expect(chunkRequested()).toBe(true);
    expect(await page.getByTestId('workspace-top-bar').count()).toBe(0);
    expect(await page.getByTestId('sidebar-terminal-t1').getAttribute('class')).toContain('bg-secondary-hover');

    // With the controller available, the inbox is the desktop's own view too.
    await page.getByTestId('sidebar-nav-inbox').click();
    await page.getByTestId('inbox-view').waitFor();
    expect(await page.getByTestId('workspace-top-bar').count()).toBe(0);
    expect(await problems.list()).toEqual([]);
    await page.close();
  });

  it('keeps the sidebar collapsed for that workspace only', async () => {
    const { page, problems } = await signedInDesktop({ ...workspaceRoutes('jam-1'), ...workspaceRoutes('jam-2') });
    await page.goto(suite.server.origin + '/#/workspace/jam-1');
    const sidebar = page.getByTestId('workspace-sidebar');
    await page.getByTestId('workspace-home').waitFor();
    expect(await sidebar.getAttribute('data-collapsed')).toBe('false');
    expect(await sidebar.evaluate((el) => el.getBoundingClientRect().width)).toBe(280);

    await page.getByRole('button', { name: 'Collapse sidebar' }).click();
    expect(await sidebar.getAttribute('data-collapsed')).toBe('true');
    expect(await sidebar.evaluate((el) => el.getBoundingClientRect().width)).toBe(72);
    expect(await page.evaluate(() => localStorage.getItem('zentravo.desktop.sidebar-collapsed.jam-1'))).toBe('1');
    // The rail's Channels button brings the full sidebar back.
    await page.getByTestId('rail-channels').click();
    expect(await sidebar.getAttribute('data-collapsed')).toBe('false');
    await page.getByRole('button', { name: 'Collapse sidebar' }).click();

    await page.reload();
    await page.getByTestId('workspace-home').waitFor();
    expect(await sidebar.getAttribute('data-collapsed')).toBe('true');
    await page.goto(suite.server.origin + '/#/workspace/jam-2');
    await expect.poll(() => sidebar.getAttribute('data-collapsed')).toBe('false');
    expect(await problems.list()).toEqual([]);
    await page.close();
  });

  it('sends the trimmed prompt on Enter, but not while an input method is composing', async () => {
    const { page, bridge, problems } = await signedInDesktop(workspaceRoutes());
    await page.goto(suite.server.origin + '/#/workspace/jam-1');
    const input = page.getByTestId('composer-input');
    await input.waitFor();
    expect(await page.getByTestId('composer-send').isDisabled()).toBe(true);
    await input.fill('  plan dinner ');

    // Enter that confirms a composition, as engines report it either way.
    for (const init of [{ isComposing: true }, { keyCode: 229 }]) {
      await input.evaluate((area, extra) => {
        area.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true, ...extra }));
      }, init);
    }
    // A real composition through the browser's input method interface.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Input.imeSetComposition', { text: 'に', selectionStart: 1, selectionEnd: 1 });
    await page.keyboard.press('Enter');
    await cdp.send('Input.insertText', { text: '' });
    expect(await bridge!.calls('plugin:opener|open_url')).toEqual([]);

    await input.fill('  plan dinner ');
    await input.press('Shift+Enter');
    expect(await bridge!.calls('plugin:opener|open_url')).toEqual([]);
    await input.fill('  plan dinner ');
    await input.press('Enter');
    const prompt = encodeURIComponent(Buffer.from(encodeURIComponent('plan dinner')).toString('base64'));
    await expect
      .poll(async () => (await bridge!.calls('plugin:opener|open_url')).map((call) => call.args.url))
      .toEqual([`${LOCAL}/jam/jam-1/room/jam-1?view=dm&prompt=${prompt}`]);
    expect(await input.inputValue()).toBe('');
    expect(await problems.list()).toEqual([]);
    await page.close();
  });
});
