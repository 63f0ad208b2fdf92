import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { openPage } from './support/browser';
import { API, pageSuite, SCOPE, signedInTerminalsDesktop, terminalRecord, user } from './support/suite';
import { type Reply, SIGNED_OUT_LINK_STATUS } from './support/fakeBridge';

const suite = pageSuite();

const OTHER_SCOPE = JSON.stringify([API, 'user-bob']);
const EVENTS = [
  'zentravo-terminal-changed',
  'zentravo-terminal-provider-event',
  'zentravo-terminal-provider-event-settled',
];

function terminal(id: string, more: Record<string, unknown> = {}) {
  return terminalRecord(id, { channelId: 'c', ...more });
}

function question(id: string, target: Record<string, unknown>) {
  return {
    schema: 'zentravo.provider-event.v1',
    id,
    occurredAt: '2026-12-13T04:00:00Z',
    provider: 'codex',
    kind: 'turn.completed',
    blocking: false,
    terminal: { id: 't1', scopeId: SCOPE, workspaceId: 'w1', ...target },
    event: { last_assistant_message: 'Shall I go on?' },
  };
}

/** Ann signed in on the local backend, with the desktop's terminals switched on and bound to her. */
async function signedInDesktop(answers: Record<string, Reply | Reply[]> = {}) {
  const opened = await openPage(suite.browser, {
    desktop: signedInTerminalsDesktop({
      // The session check at start, then the sign-out.
      'plugin:http|fetch_read_body': [{ session: user() }, { success: true }].map((body) => ({
        ok: Buffer.from(JSON.stringify(body)).toString('base64'),
      })),
      device_link_clear_principal: { ok: SIGNED_OUT_LINK_STATUS },
      terminal_clear_principal: { ok: null },
      ...answers,
    }),
  });
  // Wide enough for the expanded sidebar, where each terminal has its own entry.
  await opened.page.setViewportSize({ width: 1400, height: 900 });
  return opened;
}

/** The terminal entries of the workspace sidebar, by id. */
function sidebarTerminals(page: Page) {
  return page.locator('[data-testid^="sidebar-terminal-"]');
}

/** Opens the workspace's terminals overview and reads its cards as "title status", in the order shown. */
async function overviewCards(page: Page): Promise<string[]> {
  if ((await page.getByTestId('terminal-workspace').count()) === 0)
    await page.getByTestId('sidebar-terminals-header').click();
  return page
    .locator('[data-testid^="terminal-card-"][data-status]')
    .evaluateAll((cards) =>
      cards.map(
        (card) => `${card.querySelector('button')?.getAttribute('aria-label')} ${card.getAttribute('data-status')}`,
      ),
    );
}

/** The count the sidebar's inbox entry shows; no badge means nothing waits. */
async function inboxCount(page: Page): Promise<number> {
  const text = (await page.getByTestId('sidebar-nav-inbox').textContent()) ?? '';
  const badge = text.replace('Inbox', '');
  return badge === '' ? 0 : Number(badge);
}

describe('the terminals of a workspace', () => {
  it('binds the account, subscribes to the three terminal events and only then fetches', async () => {
    const { page, bridge, problems } = await signedInDesktop({ terminal_list: { ok: [terminal('t1')] } });
    await page.goto(`${suite.server.origin}/#/workspace/w1`);
    await expect.poll(() => sidebarTerminals(page).count()).toBe(1);
    await expect.poll(() => overviewCards(page)).toEqual(['Open Terminal t1 running']);

    expect((await bridge!.calls('terminal_bind_principal')).map((c) => c.args)).toEqual([
      { apiBaseUrl: API, accessToken: 'tok-ann' },
    ]);
    const journal = await bridge!.journal();
    const firstFetch = journal.indexOf('invoke terminal_list');
    for (const event of EVENTS) expect(journal.indexOf(`listen ${event}`)).toBeGreaterThan(-1);
    for (const event of EVENTS) expect(journal.indexOf(`listen ${event}`)).toBeLessThan(firstFetch);
    expect(journal.indexOf('invoke terminal_bind_principal')).toBeLessThan(journal.indexOf(`listen ${EVENTS[0]}`));
    expect((await bridge!.calls('terminal_provider_events')).map((c) => c.args)).toEqual([{ workspaceId: 'w1' }]);
    expect(await problems.list()).toEqual([]);
    await page.close();
  });

  it('drops the late answer of a workspace the page has already left', async () => {
    const { page, bridge } = await signedInDesktop({
      terminal_list: [
        { ok: [terminal('old', { workspaceId: 'w1' })], delayMs: 1500 },
        { ok: [terminal('new', { workspaceId: 'w2' })] },
      ],
    });
    await page.goto(`${suite.server.origin}/#/workspace/w1`);
    await expect.poll(async () => (await bridge!.calls('terminal_list')).length).toBe(1);
    await page.goto(`${suite.server.origin}/#/workspace/w2`);
    await expect.poll(() => overviewCards(page)).toEqual(['Open Terminal new running']);
    await page.waitForTimeout(1800);
    expect(await overviewCards(page)).toEqual(['Open Terminal new running']);
    expect(await sidebarTerminals(page).allTextContents()).toEqual(['Terminal new']);
    await page.close();
  });

  it('keeps what an event brought during a refresh over an older fetched summary', async () => {
    const { page, bridge } = await signedInDesktop({
      terminal_list: { ok: [terminal('t1', { updatedAt: 1 })], delayMs: 1000 },
    });
    await page.goto(`${suite.server.origin}/#/workspace/w1`);
    await expect.poll(async () => (await bridge!.calls('terminal_list')).length).toBe(1);
    await bridge!.emit(EVENTS[0]!, terminal('t1', { status: 'stopped', updatedAt: 5 }));
    await page.getByTestId('sidebar-terminals-header').click();
    await expect.poll(() => page.getByTestId('terminal-workspace').getAttribute('aria-busy')).toBe('false');
    expect(await page.getByTestId('terminal-card-t1').getAttribute('data-status')).toBe('stopped');
    await page.close();
  });

  it('takes only the events of its own scope and workspace', async () => {
    const { page, bridge } = await signedInDesktop();
    await page.goto(`${suite.server.origin}/#/workspace/w1`);
    await page.getByTestId('sidebar-terminals-header').click();
    await expect.poll(() => page.getByTestId('terminal-workspace').getAttribute('aria-busy')).toBe('false');

    await bridge!.emit(EVENTS[0]!, terminal('elsewhere', { workspaceId: 'w2' }));
    await bridge!.emit(EVENTS[0]!, terminal('foreign', { scopeId: OTHER_SCOPE }));
    await bridge!.emit(EVENTS[1]!, question('e-foreign', { scopeId: OTHER_SCOPE }));
    await bridge!.emit(EVENTS[1]!, question('e-elsewhere', { workspaceId: 'w2' }));
    expect(await sidebarTerminals(page).count()).toBe(0);
    expect(await overviewCards(page)).toEqual([]);
    expect(await inboxCount(page)).toBe(0);

    await bridge!.emit(EVENTS[0]!, terminal('mine'));
    await bridge!.emit(EVENTS[1]!, question('e-mine', { workspaceId: null }));
    expect(await overviewCards(page)).toEqual(['Open Terminal mine running']);
    expect(await sidebarTerminals(page).allTextContents()).toEqual(['Terminal mine']);
    expect(await inboxCount(page)).toBe(1);

    await bridge!.emit(EVENTS[2]!, { eventId: 'e-mine', terminalId: 't1', resolution: 'dismissed' });
    expect(await inboxCount(page)).toBe(0);
    await page.close();
  });

  it('opens a chosen terminal live inside the workspace page and lets it go on the way back to the overview', async () => {
    const { page, bridge, problems } = await signedInDesktop({
      terminal_list: { ok: [terminal('t1'), terminal('t2')] },
      terminal_attach: { ok: { subscriptionId: 'sub-1', terminal: terminal('t2'), outputBase64: '', sequence: 0 } },
      terminal_resize: { ok: null },
      terminal_detach: { ok: null },
    });
    await page.goto(`${suite.server.origin}/#/workspace/w1`);
    await sidebarTerminals(page).nth(1).click();

    const pane = page.getByTestId('workspace-screen').getByTestId('active-terminal-workspace');
    await pane.waitFor();
    expect(await page.getByTestId('terminals-crumb-title').textContent()).toBe('Terminal t2');
    await expect
      .poll(async () => (await bridge!.calls('terminal_attach')).map((c) => c.args.terminalId))
      .toEqual(['t2']);

    await page.getByTestId('terminals-crumb').click();
    await expect.poll(() => overviewCards(page)).toEqual(['Open Terminal t1 running', 'Open Terminal t2 running']);
    expect(await pane.count()).toBe(0);
    await expect
      .poll(async () => (await bridge!.calls('terminal_detach')).map((c) => c.args))
      .toEqual([{ terminalId: 't2', subscriptionId: 'sub-1' }]);
    expect(await problems.list()).toEqual([]);
    await page.close();
  });

  it('shows a refused binding as the paused banner and tries once more', async () => {
    const refused = { err: 'a confirmed terminal transition is already in progress' };
    const { page, bridge } = await signedInDesktop({
      terminal_bind_principal: [refused, refused, { ok: { scopeId: SCOPE, userId: 'user-ann' } }],
    });
    await page.goto(`${suite.server.origin}/#/workspace/w1`);
    await expect
      .poll(() => page.getByTestId('terminal-scope-paused').textContent())
      .toBe('Local terminals are paused: a confirmed terminal transition is already in progress');
    await page.waitForTimeout(300);
    expect(await bridge!.calls('terminal_bind_principal')).toHaveLength(2);
    expect(await page.getByTestId('workspace-screen').count()).toBe(1);
    await page.close();
  });
});

const DIALOG = 'plugin:dialog|message';

describe('guarded sign-out and environment switch', () => {
  const nine = Array.from({ length: 9 }, (_, i) => terminal(`t${i + 1}`, { title: `Build ${i + 1}` }));

  it('lists eight of nine running terminals, keeps everything on Cancel and signs out on "Stop and continue"', async () => {
    const { page, bridge } = await signedInDesktop({
      terminal_begin_transition: { ok: { token: 'tok-1', terminals: nine } },
      [DIALOG]: [{ ok: 'Cancel' }, { ok: 'Stop and continue' }],
      terminal_cancel_transition: { ok: null },
      terminal_commit_transition: { ok: null },
      terminal_finalize_transition: { ok: null },
    });
    await page.goto(`${suite.server.origin}/#/workspaces`);
    await page.getByTestId('top-bar-sign-out').click();
    await expect.poll(async () => (await bridge!.calls('terminal_cancel_transition')).length).toBe(1);

    const [dialog] = await bridge!.calls(DIALOG);
    expect(dialog!.args).toEqual({
      message: [
        '9 active or recovery-needed terminal sessions must be settled before Zentravo can sign out.',
        'Running sessions will stop and remain ready to reopen. An uncertain recovery record will safely block the change.',
        '',
        ...nine.slice(0, 8).map((t) => `• ${t.title}`),
        '• and 1 more',
      ].join('\n'),
      title: 'Stop running terminals?',
      kind: 'warning',
      buttons: ['Stop and continue', 'Cancel'],
      // Stopping agents is drawn as the destructive choice, with Cancel focused.
      destructive: true,
    });
    expect((await bridge!.calls('terminal_begin_transition')).map((c) => c.args)).toEqual([{ kind: 'context_change' }]);
    expect((await bridge!.calls('terminal_cancel_transition')).map((c) => c.args)).toEqual([{ token: 'tok-1' }]);
    expect(await bridge!.calls('terminal_commit_transition')).toEqual([]);
    expect(await page.getByTestId('top-bar-account').textContent()).toBe('ann@example.com');

    await page.getByTestId('top-bar-sign-out').click();
    await page.getByTestId('login-screen').waitFor();
    const journal = (await bridge!.journal()).filter((line) => /transition|dialog/.test(line));
    expect(journal.slice(-4)).toEqual([
      'invoke terminal_begin_transition',
      `invoke ${DIALOG}`,
      'invoke terminal_commit_transition',
      'invoke terminal_finalize_transition',
    ]);
    await page.close();
  });

  it('signs out without asking when no terminal would stop', async () => {
    const { page, bridge, problems } = await signedInDesktop({
      terminal_begin_transition: { ok: { token: 'tok-2', terminals: [] } },
      terminal_commit_transition: { ok: null },
      terminal_finalize_transition: { ok: null },
    });
    await page.goto(`${suite.server.origin}/#/workspaces`);
    await page.getByTestId('top-bar-sign-out').click();
    await page.getByTestId('login-screen').waitFor();
    expect(await bridge!.calls(DIALOG)).toEqual([]);
    expect((await bridge!.calls('terminal_finalize_transition')).map((c) => c.args)).toEqual([{ token: 'tok-2' }]);
    expect(await problems.list()).toEqual([]);
    await page.close();
  });

  it('an environment switch that fails after the commit is cancelled and shows its error', async () => {
    const { page, bridge } = await signedInDesktop({
      terminal_begin_transition: { ok: { token: 'tok-3', terminals: [] } },
      terminal_commit_transition: { ok: null },
      terminal_cancel_transition: { ok: null },
    });
    await page.goto(`${suite.server.origin}/#/workspaces`);
    await page.getByTestId('workspaces-screen').waitFor();
    await page.keyboard.press('Control+Shift+E');
    await page.getByTestId('environment-option-test').check();
    await bridge!.answer('plugin:store|set', { err: 'could not save settings.json: disk full' });
    await page.getByTestId('environment-apply').click();

    await expect.poll(() => page.getByTestId('environment-sheet-error').textContent()).toMatch(/disk full/);
    const journal = (await bridge!.journal()).filter((line) => /transition/.test(line));
    expect(journal).toEqual([
      'invoke terminal_begin_transition',
      'invoke terminal_commit_transition',
      'invoke terminal_cancel_transition',
    ]);
    expect(await page.getByTestId('environment-pill').textContent()).toBe('Local');
    await page.close();
  });
});

/** The download server's pointer of a PR build that recommends the production backend. */
function recommendingProduction(channel: string) {
  return {
    schemaVersion: 1,
    channel,
    line: 'beta',
    kind: 'pr',
    version: '0.3.0-beta.1',
    releaseTag: null,
    headSha: '0123456789abcdef',
    branch: null,
    prNumber: 40,
    title: null,
    runId: null,
    builtAt: new Date(Date.now() - 3_600_000).toISOString(),
    notarized: true,
    recommendedEnvironment: 'production',
    releasePath: `${channel}/build`,
    platforms: {
      'linux-x86_64': { installerUrl: 'https://dl.example/i', updaterUrl: 'https://dl.example/u', signature: 'sig' },
    },
  };
}

describe('a transition that keeps the account and the backend', () => {
  const PR = recommendingProduction('pr-40');
  // Ann with a running terminal, on a desktop that unbinds its terminal owner when a transition is
  // finalized and refuses terminal commands until a binding is made again, as the desktop does.
  async function desktopKeepingState(answers: Record<string, Reply | Reply[]> = {}) {
    const script = signedInTerminalsDesktop({
      terminal_clear_principal: { ok: null },
      terminal_list: { ok: [terminal('t1')] },
      terminal_attach: { ok: { subscriptionId: 'sub-1', terminal: terminal('t1'), outputBase64: '', sequence: 0 } },
      terminal_resize: { ok: null },
      terminal_detach: { ok: null },
      terminal_prompt: { ok: null },
      terminal_begin_transition: { ok: { token: 'tok-keep', terminals: [] } },
      terminal_commit_transition: { ok: null },
      terminal_finalize_transition: { ok: null },
      ...answers,
    });
    // The session check and the download server through the desktop's HTTP service, by path.
    for (const cmd of ['plugin:http|fetch', 'plugin:http|fetch_send', 'plugin:http|fetch_read_body']) {
      delete script.answers![cmd];
    }
    const ok = (body: unknown) => ({ status: 200, body });
    script.http = {
      'GET /api/auth/session': ok({ session: user() }),
      'GET /api/channels': ok({ channels: [PR] }),
      'GET /api/channels/pr-40': ok(PR),
    };
    const opened = await openPage(suite.browser, { desktop: { ...script, nativePrincipal: true } });
    await opened.page.setViewportSize({ width: 1280, height: 800 });
    return { ...opened, bridge: opened.bridge! };
  }

  /** Ann tells her agent something from the Captain chat and waits for the Captain's receipt. */
  async function promptGoesThrough(page: Page) {
    await page.getByTestId('sidebar-terminal-t1').click();
    await page.getByTestId('captain-composer').fill('carry on');
    await page.getByTestId('captain-composer').press('Enter');
    await expect
      .poll(() => page.getByTestId('captain-message').allTextContents())
      .toEqual(['carry on', 'Sent to Codex. I’ll bring any question back here and into Inbox.']);
  }

  it.each<[string, (page: Page) => Promise<void>]>([
    [
      'applying the backend already chosen',
      async (page) => {
        await page.getByTestId('profile-menu-button').click();
        await page.getByTestId('menu-environment').click();
        await page.getByTestId('environment-apply').click();
        await page.getByTestId('environment-sheet').waitFor({ state: 'detached' });
      },
    ],
    [
      'following a build that recommends another backend, keeping this one',
      async (page) => {
        await page.getByTestId('profile-menu-button').click();
        await page.getByTestId('menu-builds').click();
        await page.getByTestId('channel-switch-pr-40').click();
        // Back from the sign-in screen's forward to the workspace, as the person goes back to work.
        await page.getByTestId('workspaces-screen').waitFor();
        await page.evaluate(() => (location.hash = '#/workspace/w1'));
      },
    ],
  ])('%s binds the terminals again', async (_name, transition) => {
    const { page, bridge, problems } = await desktopKeepingState();
    await page.goto(`${suite.server.origin}/#/workspace/w1`);
    await sidebarTerminals(page).first().waitFor();

    await transition(page);
    expect((await bridge.journal()).filter((line) => /transition/.test(line))).toEqual([
      'invoke terminal_begin_transition',
      'invoke terminal_commit_transition',
      'invoke terminal_finalize_transition',
    ]);
    await expect.poll(async () => (await bridge.calls('terminal_bind_principal')).length).toBe(2);
    await promptGoesThrough(page);
    expect(await page.getByTestId('terminal-scope-paused').count()).toBe(0);
    expect(await problems.list()).toEqual([]);
    await page.close();
  });

  it('one whose binding is refused shows the paused banner, and Try again binds', async () => {
    const refused = { err: 'the backend rejected the desktop session (HTTP 503)' };
    const bound = { ok: { scopeId: SCOPE, userId: 'user-ann' } };
    const { page, bridge } = await desktopKeepingState({ terminal_bind_principal: [bound, refused, refused, bound] });
    await page.goto(`${suite.server.origin}/#/workspace/w1`);
    await sidebarTerminals(page).first().waitFor();
    await page.getByTestId('profile-menu-button').click();
    await page.getByTestId('menu-environment').click();
    await page.getByTestId('environment-apply').click();

    await expect
      .poll(() => page.getByTestId('terminal-scope-paused').textContent())
      .toBe('Local terminals are paused: the backend rejected the desktop session (HTTP 503)');
    await expect.poll(async () => (await bridge.calls('terminal_bind_principal')).length).toBe(3);
    await page.getByTestId('terminal-scope-retry').click();
    await page.getByTestId('terminal-scope-paused').waitFor({ state: 'detached' });
    expect(await bridge.calls('terminal_bind_principal')).toHaveLength(4);
    await promptGoesThrough(page);
    await page.close();
  });
});
