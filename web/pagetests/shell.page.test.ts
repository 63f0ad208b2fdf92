import { describe, expect, it } from 'vitest';
import { openPage } from './support/browser';
import { pageSuite, signedInTerminalsDesktop } from './support/suite';
import { BETA_IDENTITY } from './support/fakeBridge';

const suite = pageSuite();

describe('the shell under the desktop policy', () => {
  it.each([
    ['the bare page', '/'],
    ['a route the table lacks', '/#/no/such/screen'],
  ])('%s ends on the sign-in screen with nothing refused', async (_, path) => {
    const { page, problems } = await openPage(suite.browser);
    await page.goto(suite.server.origin + path);

    await page.getByTestId('login-screen').waitFor();
    expect(new URL(page.url()).hash).toBe('#/login');
    expect(await problems.list()).toEqual([]);
    await page.close();
  });

  it.each([
    ['a terminal of a workspace', '/#/workspace/w1/terminal/t1'],
    ['a route the table lacks', '/#/no/such/screen'],
  ])('%s leads a signed-in user back to the workspaces', async (_, path) => {
    const { page, problems } = await openPage(suite.browser, {
      desktop: signedInTerminalsDesktop({ terminal_clear_principal: { ok: null } }),
    });
    await page.goto(suite.server.origin + path);

    await page.getByTestId('workspaces-screen').waitFor();
    expect(new URL(page.url()).hash).toBe('#/workspaces');
    expect(await problems.list()).toEqual([]);
    await page.close();
  });

  it('loads every weight of the interface typeface from the bundle', async () => {
    const { page, problems } = await openPage(suite.browser);
    await page.goto(suite.server.origin + '/');
    await page.getByTestId('login-screen').waitFor();

    const loaded = await page.evaluate(async () => {
      await Promise.all([400, 500, 600, 700].map((weight) => document.fonts.load(`${weight} 16px "Space Grotesk"`)));
      return [...document.fonts]
        .filter((face) => face.family.replace(/"/g, '') === 'Space Grotesk' && face.status === 'loaded')
        .map((face) => face.weight)
        .sort();
    });
    expect(loaded).toEqual(['400', '500', '600', '700']);
    expect(suite.server.requests.some((path) => /space-grotesk-latin-700-normal-.*\.woff2$/.test(path))).toBe(true);
    expect(await problems.list()).toEqual([]);
    await page.close();
  });

  it('paints the page with the dark theme', async () => {
    const { page } = await openPage(suite.browser);
    await page.goto(suite.server.origin + '/');
    await page.getByTestId('login-screen').waitFor();

    const body = await page.evaluate(() => {
      const style = getComputedStyle(document.body);
      return {
        background: style.backgroundColor,
        color: style.color,
        font: style.fontFamily.split(',')[0],
        select: style.userSelect,
        scheme: getComputedStyle(document.documentElement).colorScheme,
      };
    });
    // The background token is hsl(225 14% 9%); white text; nothing selectable outside inputs and code.
    expect(body).toEqual({
      background: 'rgb(20, 21, 26)',
      color: 'rgb(255, 255, 255)',
      font: '"Space Grotesk"',
      select: 'none',
      scheme: 'dark',
    });
    await page.close();
  });

  it('reaches the desktop through the injected bridge', async () => {
    const { page, bridge, problems } = await openPage(suite.browser, { desktop: {} });
    await page.goto(suite.server.origin + '/#/preview');

    await expect.poll(() => page.getByTestId('app-identity-product').textContent()).toBe(BETA_IDENTITY.productName);
    expect((await bridge!.calls('app_identity')).length).toBeGreaterThan(0);
    expect(await problems.list()).toEqual([]);
    await page.close();
  });
});
