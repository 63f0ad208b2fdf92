import type { Locator } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { openPage } from './support/browser';
import { pageSuite, providerInfo, SCOPE, signedInTerminalsDesktop, terminalRecord } from './support/suite';
import { type FakeBridge, type Reply } from './support/fakeBridge';

const suite = pageSuite();

const unb64 = (text: unknown) => Buffer.from(String(text), 'base64').toString('latin1');

/** Ann, signed in, with her running terminal t1 of workspace w1 open, at the given window width. */
async function openTerminal(width: number, answers: Record<string, Reply | Reply[]> = {}) {
  const opened = await openPage(suite.browser, {
    desktop: signedInTerminalsDesktop({
      'plugin:path|resolve_directory': { ok: '/home/ann' },
      terminal_list: { ok: [terminalRecord('t1', { title: 'Fix login', processId: 4242 })] },
      terminal_attach: {
        ok: { subscriptionId: 'sub-1', terminal: terminalRecord('t1'), outputBase64: '', sequence: 0 },
      },
      terminal_resize: { ok: null },
      terminal_detach: { ok: null },
      terminal_write: { ok: null },
      ...answers,
    }),
  });
  await opened.page.setViewportSize({ width, height: 800 });
  await opened.page.goto(`${suite.server.origin}/#/workspace/w1`);
  await opened.page.getByTestId('sidebar-terminal-t1').click();
  await opened.page.getByTestId('active-terminal-workspace').waitFor();
  const bridge = opened.bridge!;
  await expect.poll(async () => (await bridge.calls('terminal_attach')).length).toBe(1);
  return { page: opened.page, bridge };
}

async function written(bridge: FakeBridge): Promise<string> {
  return (await bridge.calls('terminal_write')).map((call) => unb64(call.args.dataBase64)).join('');
}

const inTerminal = () => document.activeElement?.classList.contains('xterm-helper-textarea') ?? false;

describe.each([960, 1280])('modals at %i px', (width) => {
  it('keep the keys and the focus while open and give the focus back to the terminal when they close', async () => {
    const { page, bridge } = await openTerminal(width);
    const terminal = page.getByTestId('terminal-surface');
    await terminal.click();
    await page.keyboard.type('a');
    await expect.poll(() => written(bridge)).toBe('a');

    // The environment sheet, opened from the terminal: an agent's choice menu behind it stays unanswered.
    const sheet = page.getByTestId('environment-sheet');
    await page.keyboard.press('Control+Shift+E');
    await sheet.waitFor();
    for (const key of ['ArrowDown', 'y', 'Enter']) await page.keyboard.press(key);
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press(i < 6 ? 'Tab' : 'Shift+Tab');
      expect(await sheet.evaluate((panel) => panel.contains(document.activeElement))).toBe(true);
    }
    expect(await sheet.count()).toBe(1);
    await page.keyboard.press('Escape');
    await expect.poll(() => sheet.count()).toBe(0);
    expect(await page.evaluate(inTerminal)).toBe(true);

    // The New terminal dialog: Shift+Tab goes round inside it, and nothing typed reaches the terminal.
    const dialog = page.getByTestId('terminal-dialog');
    await page.getByTestId('new-terminal').click();
    await dialog.waitFor();
    for (let i = 0; i < 14; i++) {
      await page.keyboard.press(i < 10 ? 'Shift+Tab' : 'Tab');
      expect(await dialog.evaluate((panel) => panel.contains(document.activeElement))).toBe(true);
    }
    await page.keyboard.type('q');
    // Focus put in the terminal by a script while the dialog is open comes back, and its keys go nowhere.
    await page.locator('.xterm-helper-textarea').focus();
    expect(await dialog.evaluate((panel) => panel.contains(document.activeElement))).toBe(true);
    await page.locator('.xterm-helper-textarea').dispatchEvent('keydown', { key: 'z', code: 'KeyZ', keyCode: 90 });
    await page.getByRole('button', { name: 'Cancel' }).click();
    await expect.poll(() => dialog.count()).toBe(0);
    expect(await page.evaluate(inTerminal)).toBe(true);
    await page.keyboard.type('b');
    await expect.poll(() => written(bridge)).toBe('ab');
    await page.close();
  });
});

const output = (sequence: number, text: string) => ({
  event: 'output',
  data: { terminalId: 't1', sequence, bytesBase64: Buffer.from(text).toString('base64') },
});

async function channelOf(bridge: FakeBridge): Promise<number> {
  const [call] = await bridge.calls('terminal_attach');
  return (call!.args.onEvent as { __channel: number }).__channel;
}

/** Which region has the focus now: the nearest marked region around the focused element. */
const focusedRegion = () => document.activeElement?.closest('[data-region]')?.getAttribute('data-region') ?? null;

describe.each([960, 1280])('window habits at %i px', (width) => {
  it('moves between the sidebar, the Captain and the terminal with F6 and Shift+F6, never telling the agent', async () => {
    const { page, bridge } = await openTerminal(width);
    await page.getByTestId('terminal-surface').click();
    const regions: (string | null)[] = [];
    for (const key of ['F6', 'F6', 'F6', 'Shift+F6', 'Shift+F6']) {
      await page.keyboard.press(key);
      regions.push(await page.evaluate(focusedRegion));
    }
    expect(regions).toEqual(['sidebar', 'captain', 'terminal', 'captain', 'sidebar']);
    await page.keyboard.press('F6');
    expect(await page.evaluate(() => document.activeElement?.getAttribute('data-testid'))).toBe('captain-composer');
    await page.keyboard.press('F6');
    expect(await page.evaluate(inTerminal)).toBe(true);
    await page.keyboard.type('x');
    await expect.poll(() => written(bridge)).toBe('x');
    // The key panel names the keys.
    await page.getByTestId('terminal-keys-toggle').click();
    expect(await page.getByTestId('terminal-control-keys').innerText()).toContain('F6 · Shift+F6 move between panes');
    await page.close();
  });

  it('copies the selection with Ctrl+Shift+C and offers a terminal’s Copy, Paste and Select All', async () => {
    const { page, bridge } = await openTerminal(width);
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: suite.server.origin });
    await bridge.send(await channelOf(bridge), output(1, 'hello from the agent\r\n'));
    await expect.poll(() => page.locator('.xterm-rows').innerText()).toContain('hello from the agent');
    const surface = page.getByTestId('terminal-surface-emulator');
    const box = (await surface.boundingBox())!;

    const menu = page.getByTestId('terminal-menu');
    await page.mouse.click(box.x + 40, box.y + 40, { button: 'right' });
    expect(await menu.getByRole('menuitem').allInnerTexts()).toEqual(['Copy', 'Paste', 'Select All']);
    // Nothing is selected yet: Copy waits for a selection.
    expect(await menu.getByRole('menuitem', { name: 'Copy' }).isDisabled()).toBe(true);
    await menu.getByRole('menuitem', { name: 'Select All' }).click();
    await expect.poll(() => menu.count()).toBe(0);

    await page.evaluate(() => navigator.clipboard.writeText('before'));
    await page.keyboard.press('Control+Shift+C');
    await expect.poll(() => page.evaluate(() => navigator.clipboard.readText())).toContain('hello from the agent');

    await page.evaluate(() => navigator.clipboard.writeText('before'));
    await page.mouse.click(box.x + 40, box.y + 40, { button: 'right' });
    await menu.getByRole('menuitem', { name: 'Copy' }).click();
    await expect.poll(() => page.evaluate(() => navigator.clipboard.readText())).toContain('hello from the agent');

    await page.evaluate(() => navigator.clipboard.writeText('pasted words'));
    await page.mouse.click(box.x + 40, box.y + 40, { button: 'right' });
    await menu.getByRole('menuitem', { name: 'Paste' }).click();
    await expect.poll(() => written(bridge)).toContain('pasted words');
    // Ctrl+Shift+C was the terminal's, not the agent's.
    expect([...(await written(bridge))].filter((byte) => byte === '\x03' || byte === 'C')).toEqual([]);
    await page.close();
  });

  it('quits through the quit gate on Ctrl+Q outside the terminal and Ctrl+Shift+Q anywhere', async () => {
    const { page, bridge } = await openTerminal(width, { 'plugin:window|close': { ok: null } });
    const closes = async () => (await bridge.calls('plugin:window|close')).length;
    await page.getByTestId('terminal-surface').click();
    // In the terminal, Ctrl+Q is the agent's (it resumes output held with Ctrl+S).
    await page.keyboard.press('Control+q');
    await expect.poll(() => written(bridge)).toBe('\x11');
    expect(await closes()).toBe(0);
    await page.keyboard.press('Control+Shift+Q');
    await expect.poll(closes).toBe(1);
    await page.getByTestId('captain-composer').focus();
    await page.keyboard.press('Control+q');
    await expect.poll(closes).toBe(2);
    expect(await written(bridge)).toBe('\x11');
    await page.close();
  });

  it('shows "Agent Marketplace · on web" while it has the keyboard focus, so Tab reaches it', async () => {
    const { page } = await openTerminal(width);
    const marketplace = page.getByRole('button', { name: 'Agent Marketplace · on web' });
    await page.getByTestId('sidebar-nav-home').focus();
    let reached = false;
    for (let i = 0; i < 25 && !reached; i++) {
      await page.keyboard.press('Tab');
      reached = await marketplace.evaluate((button) => button === document.activeElement);
    }
    expect(reached).toBe(true);
    expect(await marketplace.evaluate((button) => getComputedStyle(button).opacity)).toBe('1');
    await page.close();
  });

  it('names the icon-only back and send buttons in tooltips', async () => {
    const { page } = await openTerminal(width);
    await page.getByTestId('terminal-back').hover();
    await expect.poll(() => page.getByRole('tooltip').innerText()).toBe('All terminals');
    await page.getByTestId('captain-composer').fill('look at the tests');
    await page.getByTestId('captain-send').hover();
    await expect.poll(() => page.getByRole('tooltip').innerText()).toBe('Send to terminal');
    await page.close();
  });
});

describe('boxes that drop something', () => {
  it('ask with Cancel as their default before a new provider session or a discard', async () => {
    const exited = { status: 'exited', providerSessionEstablished: true, resumeCapabilityVerified: true };
    const { page, bridge } = await openTerminal(1280, {
      terminal_list: { ok: [terminalRecord('t1', { title: 'Fix login', ...exited })] },
      terminal_attach: {
        ok: { subscriptionId: 'sub-1', terminal: terminalRecord('t1', exited), outputBase64: '', sequence: 0 },
      },
      'plugin:dialog|message': { ok: 'Cancel' },
    });
    await page.getByTestId('terminal-start-new').click();
    await expect.poll(async () => (await bridge.calls('plugin:dialog|message')).length).toBe(1);
    const [asked] = await bridge.calls('plugin:dialog|message');
    expect(asked!.args).toMatchObject({
      title: 'Start a new provider session?',
      buttons: ['Start new', 'Cancel'],
      destructive: true,
    });
    await page.close();
  });
});

/**
 * The contrast of an element's text against the ground right beside it, as the page paints them: colours
 * with transparency and the opacity of faded ancestors are composed up to the window's white.
 */
function paintedContrast(locator: Locator): Promise<number> {
  return locator.evaluate((element) => {
    type Rgba = [number, number, number, number];
    const parse = (css: string): Rgba => {
      const parts = (css.match(/[\d.]+/g) ?? []).map(Number);
      return [parts[0] ?? 0, parts[1] ?? 0, parts[2] ?? 0, parts[3] ?? 1];
    };
    const over = (top: Rgba, under: Rgba): Rgba => {
      const alpha = top[3] + under[3] * (1 - top[3]);
      if (alpha === 0) return [0, 0, 0, 0];
      const channel = (i: number) => (top[i]! * top[3] + under[i]! * under[3] * (1 - top[3])) / alpha;
      return [channel(0), channel(1), channel(2), alpha];
    };
    // What reaches the screen of `content` painted inside `node`: over its background, faded by its
    // opacity, and so on up to the root.
    const paint = (node: Element | null, content: Rgba): Rgba => {
      if (!node) return over(content, [255, 255, 255, 1]);
      const style = getComputedStyle(node);
      const group = over(content, parse(style.backgroundColor));
      return paint(node.parentElement, [group[0], group[1], group[2], group[3] * Number(style.opacity)]);
    };
    const luminance = ([r, g, b]: Rgba) => {
      const channel = (value: number) => {
        const s = value / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      };
      return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
    };
    const text = paint(element, parse(getComputedStyle(element).color));
    const ground = paint(element, [0, 0, 0, 0]);
    const [light, dark] = [luminance(text), luminance(ground)].sort((x, y) => y - x);
    return Math.round(((light! + 0.05) / (dark! + 0.05)) * 100) / 100;
  });
}

describe('reading', () => {
  it('gives small muted text 4.5:1 or more on its own ground', async () => {
    const answered = {
      schema: 'zentravo.provider-event.v1',
      id: 'e-ask',
      occurredAt: '2026-12-13T04:00:00Z',
      provider: 'codex',
      kind: 'turn.completed',
      blocking: false,
      terminal: { id: 't1', scopeId: SCOPE, workspaceId: 'w1' },
      event: { last_assistant_message: 'Shall I deploy it?' },
    };
    const { page } = await openTerminal(1280, {
      terminal_provider_events: { ok: [answered] },
      terminal_answer_event: { ok: null },
      terminal_resolve_provider_event: { ok: null },
    });
    const measured: Record<string, number> = {};
    measured['sidebar item'] = await paintedContrast(page.getByTestId('sidebar-nav-home'));
    await page.getByTestId('new-terminal').click();
    const dialog = page.getByTestId('terminal-dialog');
    measured['dialog description'] = await paintedContrast(dialog.locator('header p'));
    measured['field label'] = await paintedContrast(dialog.getByText('Folder', { exact: true }));
    await page.keyboard.press('Escape');

    await page.getByTestId('sidebar-nav-inbox').click();
    const card = page.getByTestId('terminal-question-e-ask');
    await card.getByRole('textbox').fill('Yes, deploy');
    await card.getByRole('textbox').press('Enter');
    await card.getByTestId('question-answer').waitFor();
    measured['your answer'] = await paintedContrast(card.getByTestId('question-answer'));
    expect(Object.entries(measured).filter(([, ratio]) => ratio < 4.5)).toEqual([]);
    await page.close();
  });

  it.each([960, 1280])(
    'keeps Start and Cancel of New terminal in place when another provider is picked (%i px)',
    async (width) => {
      const { page } = await openTerminal(width, {
        terminal_provider_info: {
          ok: [providerInfo('claude-code', 'Claude Code'), providerInfo('codex', 'Codex')],
        },
      });
      await page.getByTestId('new-terminal').click();
      const start = page.getByTestId('create-terminal-submit');
      await page.getByTestId('new-terminal-provider-claude-code').click();
      await page.getByTestId('new-terminal-home-hint').waitFor();
      const before = (await start.boundingBox())!;
      await page.getByTestId('new-terminal-provider-codex').click();
      await expect.poll(() => page.getByTestId('new-terminal-home-hint').count()).toBe(0);
      expect((await start.boundingBox())!.y).toBe(before.y);
      await page.close();
    },
  );

  it.each([960, 1280])('keeps the sign-in card in place when an error appears (%i px)', async (width) => {
    const { page } = await openPage(suite.browser, {
      desktop: {
        stores: { 'settings.json': { 'zentravo.desktop.environment': JSON.stringify({ preset: 'local' }) } },
        answers: { 'plugin:http|fetch': { ok: 1 }, 'plugin:http|fetch_send': { err: 'connection refused' } },
      },
    });
    await page.setViewportSize({ width, height: 800 });
    await page.goto(suite.server.origin + '/');
    const email = page.getByTestId('login-email');
    await email.fill('ann@example.com');
    const where = () =>
      Promise.all(
        [email, page.getByTestId('login-continue-email'), page.getByTestId('login-preview-link')].map(
          async (control) => (await control.boundingBox())!.y,
        ),
      );
    const before = await where();
    await page.getByTestId('login-continue-email').click();
    await page.getByTestId('login-error').waitFor();
    expect(await page.getByTestId('login-error').innerText()).toMatch(/\w/);
    expect(await where()).toEqual(before);
    await page.close();
  });
});
