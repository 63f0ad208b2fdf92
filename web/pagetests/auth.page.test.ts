import { describe, expect, it } from 'vitest';
import { openPage } from './support/browser';
import { HOUR, pageSuite, user } from './support/suite';
import { type Reply, SIGNED_OUT_LINK_STATUS } from './support/fakeBridge';

const suite = pageSuite();

const LOCAL = 'http://localhost:3000';
const onLocal = { 'zentravo.desktop.environment': JSON.stringify({ preset: 'local' }) };

/** The backend's answers, in the order the page asks, as the desktop's HTTP service would deliver them. */
function backend(replies: { status: number; body: unknown }[]): Record<string, Reply | Reply[]> {
  return {
    'plugin:http|fetch': { ok: 1 },
    'plugin:http|fetch_send': replies.map(({ status }) => ({
      ok: { status, statusText: '', url: '', headers: [['content-type', 'application/json']] },
    })),
    'plugin:http|fetch_read_body': replies.map(({ body }) => ({
      ok: Buffer.from(JSON.stringify(body)).toString('base64'),
    })),
  };
}

interface SentRequest {
  method: string;
  url: string;
  body: string | null;
}

describe('signing in and the device link', () => {
  it('signs in with an e-mail code, stores the session for the backend and binds the link', async () => {
    const { page, bridge, problems } = await openPage(suite.browser, {
      desktop: {
        stores: { 'settings.json': onLocal },
        answers: {
          ...backend([
            { status: 200, body: { success: true, message: 'sent', expiresAt: Date.now() + 600_000 } },
            { status: 200, body: { accessToken: 'tok-ann', session: user(), expiresAt: Date.now() + HOUR } },
          ]),
          device_link_bind_principal: { ok: { ...SIGNED_OUT_LINK_STATUS, state: 'connecting', userId: 'user-ann' } },
        },
      },
    });
    await page.goto(suite.server.origin + '/');
    await page.getByTestId('login-email').fill('  ann@example.com ');
    await page.getByTestId('login-continue-email').click();

    await expect.poll(() => page.getByTestId('otp-email').textContent()).toBe('ann@example.com');
    expect(await page.getByTestId('otp-expiry').textContent()).toMatch(/^Code expires in (10:00|9:5\d)$/);
    expect(new URL(page.url()).hash).toBe('#/login/otp?email=ann%40example.com');
    await page.getByTestId('otp-digit-0').click();
    await page.keyboard.type('123456');

    await page.getByTestId('workspaces-screen').waitFor();
    expect(await page.getByTestId('top-bar-account').textContent()).toBe('ann@example.com');
    const sent = (await bridge!.calls('plugin:http|fetch')).map(({ args }) => {
      const request = args.request as SentRequest;
      return [request.method, request.url, request.body && Buffer.from(request.body, 'base64').toString()];
    });
    // The workspace list the signed-in screen loads may follow; nothing else may.
    expect(sent.slice(0, 2)).toEqual([
      ['POST', `${LOCAL}/api/auth/otp/request`, '{"email":"ann@example.com","flow":"mobile"}'],
      ['POST', `${LOCAL}/api/auth/otp/verify`, '{"email":"ann@example.com","code":"123456"}'],
    ]);
    for (const later of sent.slice(2))
      expect(later).toEqual(['GET', `${LOCAL}/api/jam/list?preview=lite&limit=50`, null]);
    const stored: unknown = JSON.parse(String((await bridge!.store('auth.json'))['zentravo.session.local']));
    expect(stored).toMatchObject({ kind: 'mobile_session', accessToken: 'tok-ann', session: { userId: 'user-ann' } });
    await expect
      .poll(async () => (await bridge!.calls('device_link_bind_principal')).map((call) => call.args))
      .toEqual([{ apiBaseUrl: LOCAL, accessToken: 'tok-ann', channel: 'beta' }]);
    expect(await problems.list()).toEqual([]);
    await page.close();
  });

  it('shows a link that asks to switch backends in the sheet and switches only on Apply', async () => {
    const { page, bridge, problems } = await openPage(suite.browser, {
      desktop: {
        stores: { 'settings.json': { 'zentravo.desktop.environment': '{"preset":"production"}' } },
        openedWith: ['zentravo-desktop-beta://env?preset=TEST'],
      },
    });
    await page.goto(suite.server.origin + '/');

    await page.getByTestId('environment-sheet').waitFor();
    expect(await page.getByTestId('environment-option-test').isChecked()).toBe(true);
    await page.getByTestId('environment-sheet-link-warning').waitFor();
    expect(await page.getByTestId('environment-pill').textContent()).toBe('Production');

    await page.getByTestId('environment-apply').click();
    await expect.poll(() => page.getByTestId('environment-pill').textContent()).toBe('Test');
    expect(await page.getByTestId('environment-sheet').count()).toBe(0);
    expect(await bridge!.store('settings.json')).toEqual({ 'zentravo.desktop.environment': '{"preset":"test"}' });

    await page.keyboard.press('Control+Shift+E');
    await page.getByTestId('environment-sheet').waitFor();
    expect(await page.getByTestId('environment-sheet-link-warning').count()).toBe(0);
    await page.keyboard.press('Escape');
    expect(await page.getByTestId('environment-sheet').count()).toBe(0);
    expect(await problems.list()).toEqual([]);
    await page.close();
  });

  it('names the environment shortcut with the keys of the platform the window runs on', async () => {
    const cases: [string | null, string][] = [
      [null, 'Ctrl+Shift+E'],
      ['MacIntel', '⌘⇧E'],
    ];
    for (const [platform, keys] of cases) {
      const { page, problems } = await openPage(suite.browser, { desktop: {} });
      if (platform) {
        await page.addInitScript(
          (name) => Object.defineProperty(Navigator.prototype, 'platform', { get: () => name }),
          platform,
        );
      }
      await page.goto(suite.server.origin + '/#/login');
      const pill = page.getByTestId('environment-pill');
      expect([platform, await pill.getAttribute('title')]).toEqual([platform, `Change backend environment (${keys})`]);
      await page.keyboard.press('Control+Shift+E');
      expect([platform, await page.getByTestId('environment-sheet-shortcut').textContent()]).toEqual([
        platform,
        `${keys} toggles this sheet`,
      ]);
      expect(await problems.list()).toEqual([]);
      await page.close();
    }
  });

  it('says why a stored session could not be restored at start, keeps it, and restores it on "Try again"', async () => {
    const session = { kind: 'mobile_session', accessToken: 'tok-ann', expiresAt: Date.now() + HOUR, session: user() };
    const good = backend([{ status: 200, body: { session: user() } }]);
    const { page, bridge, problems } = await openPage(suite.browser, {
      desktop: {
        stores: { 'settings.json': onLocal, 'auth.json': { 'zentravo.session.local': JSON.stringify(session) } },
        answers: {
          ...good,
          'plugin:http|fetch_send': [
            { err: 'error sending request: connection refused' },
            ...(good['plugin:http|fetch_send'] as Reply[]),
          ],
          device_link_bind_principal: { ok: { ...SIGNED_OUT_LINK_STATUS, state: 'connecting', userId: 'user-ann' } },
        },
      },
    });
    await page.goto(suite.server.origin + '/');
    const notice = page.getByTestId('login-restore-unreachable');
    await expect.poll(() => notice.textContent()).toContain(`Couldn't reach ${LOCAL}. You're still signed in there.`);
    expect(Object.keys(await bridge!.store('auth.json'))).toEqual(['zentravo.session.local']);

    await notice.getByRole('button', { name: 'Try again' }).click();
    await page.getByTestId('workspaces-screen').waitFor();
    expect(await notice.count()).toBe(0);
    // The one failure at start is the console's to report; nothing else went wrong.
    expect((await problems.list()).filter((line) => !line.includes('[auth:bootstrap]'))).toEqual([]);
    await page.close();
  });

  /** A desktop where ann's session on the local backend is stored and still good. */
  function signedInDesktop(answers: Record<string, Reply | Reply[]> = {}) {
    const session = { kind: 'mobile_session', accessToken: 'tok-ann', expiresAt: Date.now() + HOUR, session: user() };
    return openPage(suite.browser, {
      desktop: {
        stores: {
          'settings.json': onLocal,
          'auth.json': { 'zentravo.session.local': JSON.stringify(session) },
        },
        answers: {
          ...backend([{ status: 200, body: { session: user() } }]),
          device_link_bind_principal: { ok: { ...SIGNED_OUT_LINK_STATUS, state: 'connecting', userId: 'user-ann' } },
          ...answers,
        },
      },
    });
  }

  it('restores the stored session and shows the link state the desktop reports on the Devices screen', async () => {
    const { page, bridge, problems } = await signedInDesktop();
    await page.goto(suite.server.origin + '/#/settings/devices');
    await expect.poll(() => page.getByTestId('device-headline').textContent()).toBe('Connecting to Local…');
    await expect.poll(() => bridge!.listening('device-link://status')).toBe(1);

    await bridge!.emit('device-link://status', {
      ...SIGNED_OUT_LINK_STATUS,
      state: 'offline',
      userId: 'user-ann',
      nextAttemptAt: Date.now() + 30_000,
      attempt: 2,
      lastError: 'connection refused',
    });
    expect(await page.getByTestId('device-headline').textContent()).toBe('Reconnecting to Local…');
    expect(await page.getByTestId('device-detail').textContent()).toMatch(
      /^Next attempt in (30|29)s \(attempt 2\) — connection refused$/,
    );

    await bridge!.emit('device-link://status', {
      ...SIGNED_OUT_LINK_STATUS,
      state: 'online',
      deviceId: 'dev-0123456789',
      userId: 'user-ann',
      terminals: true,
    });
    expect(await page.getByTestId('device-headline').textContent()).toBe('Connected to Local');
    expect(await page.getByTestId('device-detail').textContent()).toBe('signed in as user-ann · terminals available');
    expect(await page.getByTestId('environment-pill').getAttribute('title')).toBe(
      'Connected to Local · change backend environment (Ctrl+Shift+E)',
    );
    expect(await problems.list()).toEqual([]);
    await page.close();
  });

  it('renames the device with the trimmed name and shows a refused switch in the error box', async () => {
    const online = { ...SIGNED_OUT_LINK_STATUS, state: 'online', deviceId: 'dev-0123456789', userId: 'user-ann' };
    const { page, bridge, problems } = await signedInDesktop({
      device_link_bind_principal: { ok: online },
      device_link_rename_device: { ok: { ...online, deviceName: 'Build box' } },
      device_link_set_enabled: { err: 'could not save device-link.json: disk full' },
    });
    await page.goto(suite.server.origin + '/#/settings/devices');
    await expect.poll(() => page.getByTestId('device-headline').textContent()).toBe('Connected to Local');

    const save = page.getByTestId('device-name-save');
    await page.getByTestId('device-name').fill('   ');
    expect(await save.isDisabled()).toBe(true);
    await page.getByTestId('device-name').fill('  Build box  ');
    await save.click();
    await expect.poll(() => save.textContent()).toBe('Saved');
    expect(await page.getByTestId('device-name').inputValue()).toBe('Build box');
    expect((await bridge!.calls('device_link_rename_device')).map((call) => call.args)).toEqual([
      { name: 'Build box' },
    ]);

    await page.getByRole('switch', { name: 'Allow Zentravo to control this device' }).click();
    await expect
      .poll(() => page.getByTestId('device-error').textContent())
      .toBe('could not save device-link.json: disk full');
    expect((await bridge!.calls('device_link_set_enabled')).map((call) => call.args)).toEqual([{ enabled: false }]);
    expect(await page.getByRole('switch').getAttribute('aria-checked')).toBe('true');
    expect(await problems.list()).toEqual([]);
    await page.close();
  });
});
