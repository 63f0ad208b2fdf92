import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { openPage } from './support/browser';
import { pageSuite, signedInTerminalsDesktop, terminalRecord } from './support/suite';
import { BETA_IDENTITY, type Reply } from './support/fakeBridge';

const suite = pageSuite();

const UPDATES = 'updates.json';
const LAST_INSTALL = 'zentravo.desktop.lastInstallVersion';
const FOLLOWED = 'zentravo.desktop.updateChannel';
const OFFER = { version: '0.2.0', currentVersion: BETA_IDENTITY.version, body: null, date: null };

async function notice(page: Page): Promise<{ title: string | null; text: string | null }> {
  return {
    title: await page.getByTestId('update-toast-title').textContent(),
    text: await page.getByTestId('update-toast-text').textContent(),
  };
}

describe('updating from the followed channel', () => {
  it('checks once in a signed-in start, while the sign-in and the terminals are settled', async () => {
    const { page, bridge, problems } = await openPage(suite.browser, {
      desktop: signedInTerminalsDesktop({
        terminal_clear_principal: { ok: null },
        // A download server that keeps the check waiting: a second check would be a second wait.
        check_channel_update: { ok: null, delayMs: 5000 },
      }),
    });
    await page.goto(suite.server.origin + '/#/workspaces');

    await page.getByTestId('workspaces-screen').waitFor();
    await expect.poll(async () => (await bridge!.calls('check_channel_update')).length).toBe(1);
    await page.waitForTimeout(1000);
    expect(await bridge!.calls('check_channel_update')).toHaveLength(1);
    expect(await problems.list()).toEqual([]);
    await page.close();
  });

  it('downloads with progress, counts down and restarts through the process plug-in', async () => {
    const { page, bridge, problems } = await openPage(suite.browser, {
      desktop: {
        answers: {
          check_channel_update: { ok: OFFER },
          install_channel_update: { ok: '0.2.0', delayMs: 3000 },
          'plugin:process|restart': { ok: null },
        },
      },
    });
    // The page's time moves only when the test moves it, so a slow machine cannot run the countdown on
    // between two looks at it.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 5000);
    await page.goto(suite.server.origin + '/#/login');

    await page.getByTestId('update-toast').waitFor();
    expect(await notice(page)).toEqual({ title: 'Updating to 0.2.0', text: 'Starting download… · channel beta' });
    expect((await bridge!.calls('check_channel_update'))[0]?.args).toEqual({
      baseUrl: expect.any(String) as string,
      channel: 'beta',
    });
    // Marked before the download, so a build that starts with the old version is not installed in a loop.
    await expect.poll(async () => (await bridge!.store(UPDATES))[LAST_INSTALL]).toBe('0.2.0');

    await expect.poll(() => bridge!.listening('desktop-update://progress')).toBe(1);
    await bridge!.emit('desktop-update://progress', { downloaded: 5_242_880, total: 10_485_760, phase: 'downloading' });
    await expect
      .poll(() => page.getByTestId('update-toast-text').textContent())
      .toBe('Downloading… 50% (5.0 MB of 10.0 MB) · channel beta');
    await bridge!.emit('desktop-update://progress', { downloaded: 10_485_760, total: null, phase: 'installing' });
    await expect.poll(() => page.getByTestId('update-toast-text').textContent()).toBe('Installing… · channel beta');

    await page.clock.runFor(3000);
    await expect
      .poll(() => notice(page))
      .toEqual({ title: 'Update installed · 0.2.0', text: 'Restarting in 5s to finish.' });
    expect(await bridge!.listening('desktop-update://progress')).toBe(0);

    await page.clock.runFor(4000);
    await expect.poll(() => page.getByTestId('update-toast-text').textContent()).toBe('Restarting in 1s to finish.');
    expect(await bridge!.calls('plugin:process|restart')).toEqual([]);

    await page.clock.runFor(1000);
    await expect.poll(async () => (await bridge!.calls('plugin:process|restart')).length).toBe(1);
    expect(await problems.list()).toEqual([]);
    // The clock belongs to the browser context the next tests share.
    await page.clock.resume();
    await page.close();
  });

  it('after a failed install, keeps its mark and "Try again" does not install the same build again', async () => {
    const installs: Reply[] = [{ err: 'signature mismatch' }, { ok: '0.2.0' }];
    const { page, bridge, problems } = await openPage(suite.browser, {
      desktop: {
        answers: { check_channel_update: { ok: OFFER }, install_channel_update: installs },
        stores: { [UPDATES]: { [LAST_INSTALL]: '0.1.9' } },
      },
    });
    await page.clock.install();
    await page.goto(suite.server.origin + '/#/login');

    await expect
      .poll(() => notice(page).catch(() => null))
      .toEqual({
        title: 'Update check failed',
        text: 'signature mismatch',
      });
    // The install had started: a half-applied build is not installed over again.
    expect((await bridge!.store(UPDATES))[LAST_INSTALL]).toBe('0.2.0');
    expect(await page.getByTestId('update-toast').getAttribute('class')).toContain('border-destructive');

    await page.getByTestId('update-retry').click();
    await expect.poll(() => page.getByTestId('update-toast-title').textContent()).toBe('Update did not apply');
    expect(await bridge!.calls('install_channel_update')).toHaveLength(1);
    expect(await problems.list()).toEqual([]);
    await page.close();
  });
});

function pointer(channel: string, fields: Record<string, unknown> = {}) {
  return {
    schemaVersion: 1,
    channel,
    line: 'beta',
    kind: 'beta',
    version: '0.3.0-beta.1',
    releaseTag: null,
    headSha: '0123456789abcdef',
    branch: null,
    prNumber: null,
    title: null,
    runId: null,
    builtAt: new Date(Date.now() - 2 * 3_600_000).toISOString(),
    notarized: true,
    recommendedEnvironment: null,
    releasePath: `${channel}/build`,
    platforms: {
      'linux-x86_64': { installerUrl: 'https://dl.example/i', updaterUrl: 'https://dl.example/u', signature: 'sig' },
      'darwin-aarch64': { installerUrl: 'https://dl.example/i', updaterUrl: 'https://dl.example/u', signature: 'sig' },
    },
    ...fields,
  };
}

/** The download server as the native HTTP client hands it over: one JSON body per request, in order. */
function downloadServer(...bodies: unknown[]): Record<string, Reply | Reply[]> {
  return {
    'plugin:http|fetch': { ok: 1 },
    'plugin:http|fetch_send': { ok: { status: 200, statusText: 'OK', url: 'https://dl.example', headers: [] } },
    'plugin:http|fetch_read_body': bodies.map((body) => ({ ok: Buffer.from(JSON.stringify(body)).toString('base64') })),
  };
}

describe('the builds screen', () => {
  it('opens from a preview link, lists the channels and follows the offered one', async () => {
    const pr = pointer('pr-40', {
      kind: 'pr',
      prNumber: 40,
      title: 'Resize terminals',
      branch: 'fix/resize',
      notarized: false,
      recommendedEnvironment: 'test',
    });
    const list = {
      channels: [
        pointer('dev-ada', { kind: 'dev' }),
        pr,
        pointer('stable', { line: 'stable', kind: 'stable', version: '1.4.0', headSha: 'fedcba9876543210' }),
        pointer('beta'),
        { channel: 'pr-41', schemaVersion: 1 },
      ],
    };
    const { page, bridge, problems } = await openPage(suite.browser, {
      desktop: {
        answers: downloadServer(list, pr),
        openedWith: ['zentravo-desktop-beta://preview?channel=pr-40'],
      },
    });
    const warnings: string[] = [];
    page.on('console', (message) => void (message.type() === 'warning' && warnings.push(message.text())));
    await page.goto(suite.server.origin + '/');

    await page.getByTestId('channel-list').waitFor();
    expect(new URL(page.url()).hash).toBe('#/preview?channel=pr-40');
    expect(await page.getByTestId('preview-title').textContent()).toBe('Builds & channels');
    expect(await page.getByTestId('preview-stable').textContent()).toBe('Stable is on 1.4.0 (fedcba9).');
    const rows = await page
      .getByTestId('channel-list')
      .locator('li')
      .evaluateAll((items) => items.map((item) => item.getAttribute('data-testid')));
    expect(rows).toEqual(['channel-row-beta', 'channel-row-pr-40', 'channel-row-dev-ada']);
    expect(await page.getByTestId('channel-row-pr-40').locator('h3').textContent()).toBe('PR #40');
    expect(await page.getByTestId('channel-row-pr-40').getByTestId('channel-row-details').textContent()).toBe(
      '0.3.0-beta.1 · fix/resize · 0123456 · built 2h ago · macOS (Apple silicon), Linux · backend test',
    );
    expect(await page.getByTestId('channel-row-pr-40').textContent()).toContain('not notarized');
    expect(await page.getByTestId('channel-row-beta').textContent()).toContain('Following');
    expect(warnings).toContain('[channels] ignored 1 invalid pointer(s) from https://downloads.zentravo.com');

    await page.getByTestId('preview-search').fill('  RESIZE ');
    expect(await page.getByTestId('channel-list').locator('li').count()).toBe(1);
    await page.getByTestId('preview-search').fill('nothing like this');
    await page.getByTestId('channel-list-empty').waitFor();
    await page.getByTestId('preview-search').fill('');

    const offer = page.getByTestId('channel-offer');
    expect(await offer.locator('p').textContent()).toBe(
      'Resize terminals · 0.3.0-beta.1 · 0123456. Zentravo Beta downloads this build and relaunches.',
    );
    expect(await offer.getByTestId('channel-offer-backend').isChecked()).toBe(true);
    await offer.getByTestId('channel-offer-backend').uncheck();
    await offer.getByTestId('channel-offer-switch').click();

    await page.getByTestId('login-screen').waitFor();
    expect(new URL(page.url()).hash).toBe('#/login');
    expect((await bridge!.store(UPDATES))[FOLLOWED]).toBe('pr-40');
    // The backend stays where it was: the box was unticked.
    expect((await bridge!.store('settings.json'))['zentravo.desktop.environment']).toBeUndefined();
    await expect
      .poll(() => page.getByTestId('channel-banner').textContent())
      .toBe(`Preview·pr-40·${BETA_IDENTITY.version}Builds & channelsBack to beta`);
    expect(await page.evaluate(() => document.body.dataset.channelBanner)).toBe('1');
    // The update notice's corner sits 3 rem up, above the banner, while it shows, and back at 1 rem after.
    const noticeBottom = () =>
      page.getByTestId('corner-notices').evaluate((slot) => getComputedStyle(slot.parentElement!).bottom);
    expect(await noticeBottom()).toBe('48px');
    // The switch asks for a check of the new channel once its pointer is found.
    await expect
      .poll(async () => (await bridge!.calls('check_channel_update')).map(({ args }) => args.channel))
      .toEqual(['beta', 'pr-40']);

    await page.getByTestId('channel-banner-back').click();
    await page.getByTestId('channel-banner').waitFor({ state: 'detached' });
    expect(await page.evaluate(() => document.body.dataset.channelBanner)).toBeUndefined();
    expect(await noticeBottom()).toBe('16px');
    expect((await bridge!.store(UPDATES))[FOLLOWED]).toBeUndefined();
    expect(await problems.list()).toEqual([]);
    await page.close();
  });

  it('opens for a preview link that reaches the running app, and "Not now" drops the offer', async () => {
    const dev = pointer('dev-ada', { kind: 'dev' });
    const { page, bridge, problems } = await openPage(suite.browser, {
      desktop: { answers: downloadServer({ channels: [pointer('beta'), dev] }) },
    });
    await page.goto(suite.server.origin + '/#/login');
    await page.getByTestId('login-screen').waitFor();
    await expect.poll(() => bridge!.listening('deep-link://new-url')).toBeGreaterThan(0);

    await bridge!.emit('deep-link://new-url', ['zentravo-desktop-beta://preview?channel=dev-ada']);

    await page.getByTestId('channel-offer').waitFor();
    expect(new URL(page.url()).hash).toBe('#/preview?channel=dev-ada');
    expect(await page.getByTestId('channel-offer').locator('h2').textContent()).toBe('Switch to dev-ada?');
    await page.getByTestId('channel-offer-decline').click();
    await page.getByTestId('channel-offer').waitFor({ state: 'detached' });
    expect(new URL(page.url()).hash).toBe('#/preview');
    expect(await page.getByTestId('channel-row-dev-ada').isVisible()).toBe(true);
    expect(await problems.list()).toEqual([]);
    await page.close();
  });

  it('switches the backend with the channel when the build recommends the test backend', async () => {
    const pr = pointer('pr-40', { kind: 'pr', prNumber: 40, recommendedEnvironment: 'test' });
    const { page, bridge, problems } = await openPage(suite.browser, {
      desktop: { answers: downloadServer({ channels: [pointer('beta'), pr] }, pr) },
    });
    await page.goto(suite.server.origin + '/#/preview');

    await page.getByTestId('channel-switch-pr-40').click();

    await page.getByTestId('login-screen').waitFor();
    expect((await bridge!.store(UPDATES))[FOLLOWED]).toBe('pr-40');
    expect(JSON.parse(String((await bridge!.store('settings.json'))['zentravo.desktop.environment']))).toEqual({
      preset: 'test',
    });
    expect(await problems.list()).toEqual([]);
    await page.close();
  });

  it('on the stable line, tells what the stable app follows and offers the beta app', async () => {
    const { page, bridge } = await openPage(suite.browser, {
      desktop: {
        answers: {
          app_identity: { ok: { identifier: 'com.zentravo.desktop', productName: 'Zentravo', version: '1.4.0' } },
          'plugin:opener|open_url': { err: 'url not allowed' },
          ...downloadServer({ channels: [] }),
        },
      },
    });
    await page.goto(suite.server.origin + '/#/preview');

    await expect.poll(() => page.getByTestId('preview-title').textContent()).toBe('About Zentravo');
    expect(await page.getByTestId('preview-stable-line').textContent()).toContain(
      'Zentravo follows the stable channel and updates itself when a release is activated in the deploy admin.',
    );
    expect(await page.getByTestId('preview-search').count()).toBe(0);
    await page.getByTestId('preview-get-beta').click();
    await expect.poll(() => page.getByTestId('preview-notice').textContent()).toBe('url not allowed');
    expect((await bridge!.calls('plugin:opener|open_url'))[0]?.args).toEqual({
      url: 'https://downloads.zentravo.com/download/beta',
    });
    await page.close();
  });
});

/** Starts writing down every title the update notice shows ("-" for none), as it changes. */
async function watchNotice(page: Page): Promise<() => Promise<string[]>> {
  await page.evaluate(() => {
    const seen: string[] = [];
    const title = () => document.querySelector('[data-testid="update-toast-title"]')?.textContent ?? '-';
    seen.push(title());
    new MutationObserver(() => {
      if (seen.at(-1) !== title()) seen.push(title());
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
    Object.assign(window, { __noticeTitles: seen });
  });
  return () => page.evaluate(() => (window as unknown as { __noticeTitles: string[] }).__noticeTitles);
}

const focusWindow = (page: Page) => page.evaluate(() => window.dispatchEvent(new Event('focus')));

describe('the update notice through later checks', () => {
  it('keeps the countdown, then the paused restart with "Restart now", through focus and interval checks', async () => {
    const { page, bridge, problems } = await openPage(suite.browser, {
      desktop: {
        answers: {
          // After the install the channel's head is the installed build, and the app still runs the old one.
          check_channel_update: { ok: OFFER },
          install_channel_update: { ok: '0.2.0' },
          terminal_runtime_enabled: { ok: true },
          terminal_clear_principal: { ok: null },
          terminal_begin_transition: { ok: { token: 'tok-r', terminals: [{ title: 'Build' }] } },
          'plugin:dialog|message': { ok: 'Cancel' },
          terminal_cancel_transition: { ok: null },
        },
      },
    });
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 5000);
    await page.goto(suite.server.origin + '/#/login');
    await expect
      .poll(() => notice(page).catch(() => null))
      .toEqual({ title: 'Update installed · 0.2.0', text: 'Restarting in 5s to finish.' });
    const titles = await watchNotice(page);

    await focusWindow(page);
    await page.clock.runFor(2000);
    await focusWindow(page);
    await page.clock.runFor(3000);
    await expect
      .poll(() => notice(page))
      .toEqual({
        title: 'Update installed · 0.2.0',
        text: 'Restart paused. Running terminals must be stopped before Zentravo can restart.',
      });
    expect(await bridge!.calls('plugin:dialog|message')).toHaveLength(1);

    await focusWindow(page);
    await page.clock.runFor(900_000);
    await focusWindow(page);
    await page.waitForTimeout(300);
    expect(await notice(page)).toEqual({
      title: 'Update installed · 0.2.0',
      text: 'Restart paused. Running terminals must be stopped before Zentravo can restart.',
    });
    expect(await page.getByTestId('update-restart-now').isVisible()).toBe(true);
    expect(await titles()).toEqual(['Update installed · 0.2.0']);
    expect(await problems.list()).toEqual([]);
    await page.clock.resume();
    await page.close();
  });

  it('shows a failed check once: not again on focus, nor after Dismiss', async () => {
    const { page, bridge, problems } = await openPage(suite.browser, {
      desktop: { answers: { check_channel_update: { err: 'Failed to fetch' } } },
    });
    await page.goto(suite.server.origin + '/#/login');
    await expect
      .poll(() => notice(page).catch(() => null))
      .toEqual({
        title: 'Update check failed',
        text: 'Failed to fetch',
      });
    const titles = await watchNotice(page);

    // Every native box, the folder chooser and a context menu give the focus back to the window.
    await focusWindow(page);
    await focusWindow(page);
    await expect.poll(async () => (await bridge!.calls('check_channel_update')).length).toBe(3);
    await page.waitForTimeout(200);
    expect(await titles()).toEqual(['Update check failed']);

    await page.getByTestId('update-dismiss').click();
    await focusWindow(page);
    await expect.poll(async () => (await bridge!.calls('check_channel_update')).length).toBe(4);
    await page.waitForTimeout(200);
    expect(await page.getByTestId('update-toast').count()).toBe(0);
    expect(await titles()).toEqual(['Update check failed', '-']);
    expect(await problems.list()).toEqual([]);
    await page.close();
  });

  it.each([960, 1280])('at %i px wide, never covers the terminal’s newest lines', async (width) => {
    const running = terminalRecord('t1', { title: 'Fix login', cwd: '/home/ann/src' });
    const { page } = await openPage(suite.browser, {
      desktop: signedInTerminalsDesktop({
        terminal_clear_principal: { ok: null },
        check_channel_update: { err: 'error sending request for url (https://downloads.zentravo.com/update)' },
        'plugin:path|resolve_directory': { ok: '/home/ann' },
        terminal_list: { ok: [running] },
        terminal_attach: { ok: { subscriptionId: 'sub-1', terminal: running, outputBase64: '', sequence: 0 } },
        terminal_resize: { ok: null },
        terminal_detach: { ok: null },
      }),
    });
    await page.setViewportSize({ width, height: 720 });
    await page.goto(`${suite.server.origin}/#/workspace/w1`);
    await page.getByTestId('sidebar-terminals-header').click();
    await page.getByRole('button', { name: 'Open Fix login' }).click();
    await page.getByTestId('terminal-surface').waitFor();
    await page.getByTestId('update-toast').waitFor();

    const box = (testId: string) => page.getByTestId(testId).boundingBox();
    const grid = async () => (await page.locator('.xterm-screen').boundingBox())!;
    await expect
      .poll(async () => (await grid()).y + (await grid()).height)
      .toBeLessThanOrEqual((await box('update-toast'))!.y);
    const rowsWith = await page.evaluate(() => document.querySelectorAll('.xterm-rows > div').length);

    // Dismissed, the grid takes the room back.
    await page.getByTestId('update-dismiss').click();
    await expect
      .poll(() => page.evaluate(() => document.querySelectorAll('.xterm-rows > div').length))
      .toBeGreaterThan(rowsWith);
    await page.close();
  });
});
