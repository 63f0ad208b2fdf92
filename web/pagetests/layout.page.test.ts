// The window at the two widths people use it at: the default 1280 px and a half-screen 960 px. Every check
// runs at both, since a fault often shows at one width only.
import { describe, expect, it } from 'vitest';
import type { Locator } from 'playwright-core';
import { openPage } from './support/browser';
import { type Reply, SIGNED_OUT_LINK_STATUS } from './support/fakeBridge';
import { pageSuite, signedInTerminalsDesktop } from './support/suite';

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
  if (!found) throw new Error(`${locator} is not on screen`);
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
    expect((await bridge.calls('device_link_set_enabled')).map((call) => call.args)).toEqual([{ enabled: false }, { enabled: true }]);
    expect(await page.getByText('This device is reachable from').isVisible()).toBe(false);
    expect(await problems.list()).toEqual([]);
    await page.close();
  });
});
