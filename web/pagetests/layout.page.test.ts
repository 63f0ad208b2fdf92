// The window at the two widths people use it at: the default 1280 px and a half-screen 960 px. Every check
// runs at both, since a fault often shows at one width only.
import { describe, expect, it } from 'vitest';
import type { Locator } from 'playwright-core';
import { openPage } from './support/browser';
import { type Reply, SIGNED_OUT_LINK_STATUS } from './support/fakeBridge';
import { pageSuite, providerInfo, signedInTerminalsDesktop, terminalRecord } from './support/suite';

const suite = pageSuite();

const WIDTHS = [960, 1280] as const;

interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

async function box(locator: Locator): Promise<Box> {
  const found = await locator.boundingBox();
  if (!found) throw new Error(`${String(locator)} is not on screen`);
  return found;
}

/** Ann signed in on the local backend, with the window at the given width. */
async function desktop(width: number, path: string, answers: Record<string, Reply | Reply[]> = {}) {
  const opened = await openPage(suite.browser, {
    desktop: signedInTerminalsDesktop({ terminal_clear_principal: { ok: null }, ...answers }),
  });
  await opened.page.setViewportSize({ width, height: 800 });
  await opened.page.goto(`${suite.server.origin}/#${path}`);
  return { ...opened, bridge: opened.bridge! };
}

/** Whether `inner` lies wholly inside `outer` (a pixel of rounding allowed). */
function inside(inner: Box, outer: Box): boolean {
  return (
    inner.x >= outer.x - 1 &&
    inner.y >= outer.y - 1 &&
    inner.x + inner.width <= outer.x + outer.width + 1 &&
    inner.y + inner.height <= outer.y + outer.height + 1
  );
}

function overlap(a: Box, b: Box): boolean {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

/** Terminal t1 of workspace w1, opened from the workspace page's sidebar. */
async function openTerminal(width: number, more: Record<string, unknown>) {
  const record = terminalRecord('t1', {
    title: 'Fix the login redirect loop',
    provider: 'claude-code',
    cwd: '/home/ann/src/app',
    ...more,
  });
  const opened = await desktop(width, '/workspace/w1', {
    'plugin:path|resolve_directory': { ok: '/home/ann' },
    terminal_list: { ok: [record] },
    terminal_attach: { ok: { subscriptionId: 'sub-1', terminal: record, outputBase64: '', sequence: 0 } },
    terminal_resize: { ok: null },
    terminal_detach: { ok: null },
  });
  await opened.page.getByTestId('sidebar-terminal-t1').click();
  await opened.page.getByTestId('active-terminal-workspace').waitFor();
  return opened;
}

const STOPPED = {
  status: 'stopped',
  stopReason: 'stopped_by_app_quit',
  providerSessionEstablished: true,
  resumeCapabilityVerified: true,
};

const ONLINE = {
  ...SIGNED_OUT_LINK_STATUS,
  state: 'online',
  deviceId: 'dev-0123456789',
  userId: 'user-ann',
  terminals: true,
};

describe.each(WIDTHS)('at %i px', (width) => {
  it('keeps the remote-control switch under the pointer as remote control goes off and on again', async () => {
    const { page, bridge, problems } = await desktop(width, '/settings/devices', {
      device_link_bind_principal: { ok: ONLINE },
      device_link_set_enabled: [
        { ok: { ...ONLINE, enabled: false, state: 'disabled', terminals: false } },
        { ok: { ...ONLINE, state: 'connecting', terminals: false } },
      ],
    });
    await expect.poll(() => page.getByTestId('device-headline').textContent()).toBe('Connected to Local');
    const toggle = page.getByRole('switch', { name: 'Allow Zentravo to control this device' });
    const before = await box(toggle);
    const x = before.x + before.width / 2;
    const y = before.y + before.height / 2;

    await page.mouse.click(x, y);
    await expect.poll(() => toggle.getAttribute('aria-checked')).toBe('false');
    expect(await box(toggle)).toEqual(before);
    // The same spot, clicked again, reaches the switch again.
    await page.mouse.click(x, y);
    await expect.poll(() => toggle.getAttribute('aria-checked')).toBe('true');
    expect(await box(toggle)).toEqual(before);
    expect((await bridge.calls('device_link_set_enabled')).map((call) => call.args)).toEqual([
      { enabled: false },
      { enabled: true },
    ]);
    expect(await page.getByText('This device is reachable from').isVisible()).toBe(false);
    expect(await problems.list()).toEqual([]);
    await page.close();
  });

  it("keeps a stopped terminal's title, status and actions on the header's one row", async () => {
    const { page, problems } = await openTerminal(width, STOPPED);
    const live = page.getByRole('region', { name: 'Live terminal' });
    const header = live.locator('header');
    const row = await box(header);
    expect(row.height).toBe(48);
    const title = await box(page.getByTestId('terminal-title'));
    const actions = await box(page.getByTestId('terminal-actions'));
    const status = page.getByTestId('terminal-status');
    expect(title.width, `title width at ${width}`).toBeGreaterThanOrEqual(120);
    expect(overlap(title, actions)).toBe(false);
    expect(await status.textContent()).toBe('Stopped when Zentravo quit');
    expect(overlap(await box(status), actions)).toBe(false);
    expect(
      await status
        .locator('span')
        .last()
        .evaluate((e) => e.scrollWidth <= e.clientWidth),
    ).toBe(true);
    for (const part of [title, actions, await box(status)]) expect(inside(part, row)).toBe(true);
    // One line each: a button is as tall as its row and shows its label uncut.
    for (const id of ['terminal-start-new', 'terminal-reopen']) {
      const button = page.getByTestId(id);
      expect([id, (await box(button)).height]).toEqual([id, 32]);
      expect(await button.evaluate((e) => e.scrollWidth <= e.clientWidth)).toBe(true);
    }
    expect(await page.getByRole('button', { name: 'Resume session' }).count()).toBe(1);
    expect(await problems.list()).toEqual([]);
    await page.close();
  });

  it("leaves the terminal's first lines clear of the Keys toggle and the reopen button", async () => {
    for (const more of [{ status: 'running' }, STOPPED]) {
      const { page, problems } = await openTerminal(width, more);
      const control = page.getByTestId(more.status === 'running' ? 'terminal-keys-toggle' : 'terminal-surface-reopen');
      const screen = page.locator('.xterm-screen');
      await screen.waitFor();
      expect([more.status, overlap(await box(control), await box(screen))]).toEqual([more.status, false]);
      expect(inside(await box(screen), await box(page.getByTestId('terminal-surface')))).toBe(true);
      expect(await problems.list()).toEqual([]);
      await page.close();
    }
  });

  it('keeps the update notice in its box, beside the other notices and under every dialog', async () => {
    const url = `https://releases.zentravo.com/api/channels/beta/${'0123456789abcdef'.repeat(6)}/latest.json`;
    const exited = terminalRecord('t1', { status: 'exited', exitCode: 0 });
    const { page, problems } = await desktop(width, '/workspace/w1', {
      check_channel_update: { err: `error sending request for url (${url})` },
      terminal_list: { ok: [exited] },
      terminal_reopen: { err: 'Codex could not start: exec format error' },
      terminal_provider_info: { ok: [] },
    });
    const notice = page.getByTestId('update-toast');
    await expect.poll(() => page.getByTestId('update-toast-title').textContent()).toBe('Update check failed');
    const text = page.getByTestId('update-toast-text');
    expect(inside(await box(text), await box(notice))).toBe(true);
    expect(await text.evaluate((e) => e.scrollWidth <= e.clientWidth)).toBe(true);

    await page.getByTestId('sidebar-terminals-header').click();
    await page.getByTestId('terminal-resume-t1').click();
    const toast = page.getByTestId('terminals-toast');
    await toast.waitFor();
    expect(overlap(await box(toast), await box(notice))).toBe(false);

    // What is on top at the notice's middle, with each dialog open.
    const covered = async () => {
      const at = await box(notice);
      return page.evaluate(
        ([x, y]) => document.elementFromPoint(x!, y!)?.closest('[data-testid="update-toast"]') === null,
        [at.x + at.width / 2, at.y + at.height / 2],
      );
    };
    await page.keyboard.press('Control+Shift+E');
    await page.getByTestId('environment-sheet').waitFor();
    expect(await covered()).toBe(true);
    await page.keyboard.press('Escape');
    await page.getByTestId('new-terminal').click();
    await page.getByTestId('terminal-dialog').waitFor();
    expect(await covered()).toBe(true);
    expect(await problems.list()).toEqual([]);
    await page.close();
  });

  it('takes a tooltip away with its button, whether the button goes, is covered or is pressed from the keys', async () => {
    const { page, problems } = await desktop(width, '/workspace/w1', {
      terminal_list: { ok: [] },
      terminal_provider_info: { ok: [providerInfo('codex', 'Codex')] },
    });
    await page.getByTestId('sidebar-terminals-header').click();
    await page.getByTestId('terminal-settings').waitFor();
    const tooltip = page.getByRole('tooltip');

    /** Waits for `name`'s tooltip, next to its button and inside the window, and naming it for assistive technology. */
    const hovered = async (name: string) => {
      const button = page.getByRole('button', { name, exact: true });
      // From elsewhere: a pointer already resting on the button enters nothing.
      await page.mouse.move(0, 0);
      await button.hover();
      await tooltip.waitFor();
      expect(await tooltip.textContent()).toBe(name);
      const [tip, at] = [await box(tooltip), await box(button)];
      const gap = Math.max(
        tip.x - (at.x + at.width),
        at.x - (tip.x + tip.width),
        tip.y - (at.y + at.height),
        at.y - (tip.y + tip.height),
      );
      expect([name, gap <= 12]).toEqual([name, true]);
      expect([name, inside(tip, { x: 0, y: 0, width, height: 800 })]).toEqual([name, true]);
      expect(
        await button.evaluate((e) => document.getElementById(e.getAttribute('aria-describedby') ?? '')?.textContent),
      ).toBe(name);
      return button;
    };

    // Pressed, and gone with the sidebar that held it: its place is taken by the rail, then the other way.
    await (await hovered('Collapse sidebar')).click();
    await page.getByRole('button', { name: 'Expand sidebar' }).waitFor();
    expect(await tooltip.count()).toBe(0);
    await (await hovered('Expand sidebar')).click();
    await page.getByRole('button', { name: 'Collapse sidebar' }).waitFor();
    expect(await tooltip.count()).toBe(0);

    // Pressed, and covered by the dialog it opens.
    await (await hovered('Configure terminal providers')).click();
    await page.getByTestId('terminal-dialog').waitFor();
    expect(await tooltip.count()).toBe(0);
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByTestId('terminal-dialog').count()).toBe(0);

    // Covered by a sheet that a shortcut opened while the pointer rests on the button (the keys go elsewhere).
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await hovered('Configure terminal providers');
    await page.keyboard.press('Control+Shift+E');
    await page.getByTestId('environment-sheet').waitFor();
    await expect.poll(() => tooltip.count()).toBe(0);
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByTestId('environment-sheet').count()).toBe(0);

    // Reached with the keyboard, then pressed with Enter.
    await page.mouse.move(0, 0);
    const settings = page.getByTestId('terminal-settings');
    await page.getByTestId('terminals-crumb').focus();
    await settings.focus();
    await tooltip.waitFor();
    await page.keyboard.press('Enter');
    await page.getByTestId('terminal-dialog').waitFor();
    expect(await tooltip.count()).toBe(0);
    expect(await problems.list()).toEqual([]);
    await page.close();
  });

  it('keeps the folder field of the new-terminal dialog where it was drawn as the first key is typed', async () => {
    const { page, problems } = await desktop(width, '/workspace/w1', {
      'plugin:path|resolve_directory': { ok: '/home/ann' },
      terminal_list: { ok: [] },
      terminal_provider_info: {
        ok: [providerInfo('claude-code', 'Claude Code'), providerInfo('codex', 'Codex')],
      },
    });
    await page.getByTestId('sidebar-terminals-header').click();
    await page.getByTestId('new-terminal').click();
    const folder = page.getByTestId('new-terminal-cwd');
    await folder.waitFor();
    const drawn = await box(folder);
    // The title field has the focus: the first key goes there, then the agent and the folder change.
    await page.keyboard.type('S');
    await expect.poll(() => page.getByTestId('new-terminal-title').inputValue()).toBe('S');
    expect([width, await box(folder)]).toEqual([width, drawn]);
    await page.getByTestId('new-terminal-provider-codex').click();
    await folder.fill('/srv/app');
    expect([width, await box(folder)]).toEqual([width, drawn]);
    expect(await problems.list()).toEqual([]);
    await page.close();
  });

  it('keeps the new-terminal dialog still, shows a failure once, and drops it when the folder changes', async () => {
    const { page, bridge, problems } = await desktop(width, '/workspace/w1', {
      terminal_list: { ok: [] },
      terminal_provider_info: {
        ok: [providerInfo('claude-code', 'Claude Code'), providerInfo('codex', 'Codex')],
      },
      terminal_create: { err: 'the folder /srv/nope does not exist' },
    });
    const opener = page.getByTestId('sidebar-terminals').getByRole('button', { name: 'New terminal' });
    await opener.hover();
    const tooltip = page.getByRole('tooltip', { name: 'New terminal' });
    await tooltip.waitFor();
    await opener.click();
    const dialog = page.getByTestId('terminal-dialog');
    await dialog.waitFor();
    // The press that opened the dialog took the tooltip with it.
    expect(await tooltip.count()).toBe(0);
    const top = (await box(dialog)).y;

    await page.getByTestId('new-terminal-provider-codex').click();
    await page.getByTestId('new-terminal-cwd').fill('/srv/nope');
    await page.getByTestId('create-terminal-submit').click();
    const error = page.getByTestId('new-terminal-error');
    await expect.poll(() => error.textContent()).toBe('the folder /srv/nope does not exist');
    expect((await bridge.calls('terminal_create')).length).toBe(1);
    // Once, in the dialog: no copy of it waits behind the backdrop.
    expect(await page.getByTestId('terminals-toast').count()).toBe(0);
    await page.getByTestId('new-terminal-provider-claude-code').click();
    expect([width, (await box(dialog)).y]).toEqual([width, top]);

    await page.getByTestId('new-terminal-cwd').fill('/srv/app');
    expect(await error.count()).toBe(0);
    await page.getByRole('button', { name: 'Cancel' }).click();
    expect(await dialog.count()).toBe(0);
    expect(await page.getByTestId('terminals-toast').count()).toBe(0);
    expect(await problems.list()).toEqual([]);
    await page.close();
  });
});
