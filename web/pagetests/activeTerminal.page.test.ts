import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { openPage } from './support/browser';
import { pageSuite, SCOPE, signedInTerminalsDesktop, terminalRecord } from './support/suite';
import { type FakeBridge, type Reply } from './support/fakeBridge';

const suite = pageSuite();

const b64 = (bytes: string | number[]) =>
  Buffer.from(typeof bytes === 'string' ? Buffer.from(bytes, 'utf8') : Uint8Array.from(bytes)).toString('base64');
const unb64 = (text: unknown) => Buffer.from(String(text), 'base64').toString('latin1');

function terminal(more: Record<string, unknown> = {}) {
  return terminalRecord('t1', {
    title: 'Fix login',
    provider: 'claude-code',
    cwd: '/home/ann/src',
    processId: 4242,
    ...more,
  });
}

function snapshot(outputBase64: string, sequence: number, more: Record<string, unknown> = {}) {
  return { ok: { subscriptionId: 'sub-1', terminal: terminal(more), outputBase64, sequence } };
}

/** Ann, signed in, with terminal t1 of workspace w1 opened from the workspace page's sidebar. */
async function openTerminal(answers: Record<string, Reply | Reply[]> = {}) {
  const opened = await openPage(suite.browser, {
    desktop: signedInTerminalsDesktop({
      'plugin:path|resolve_directory': { ok: '/home/ann' },
      terminal_clear_principal: { ok: null },
      terminal_list: { ok: [terminal()] },
      terminal_attach: snapshot('', 0),
      terminal_resize: { ok: null },
      terminal_detach: { ok: null },
      terminal_write: { ok: null },
      ...answers,
    }),
  });
  await opened.page.setViewportSize({ width: 1280, height: 800 });
  await opened.page.goto(`${suite.server.origin}/#/workspace/w1`);
  await opened.page.getByTestId('sidebar-terminal-t1').click();
  await opened.page.getByTestId('active-terminal-workspace').waitFor();
  return { ...opened, bridge: opened.bridge! };
}

async function attachChannel(bridge: FakeBridge): Promise<number> {
  await expect.poll(async () => (await bridge.calls('terminal_attach')).length).toBe(1);
  const [call] = await bridge.calls('terminal_attach');
  return (call!.args.onEvent as { __channel: number }).__channel;
}

// The bridge hands output over as bytes; the fake makes them from `bytesBase64`.
const output = (sequence: number, data: string | number[]) => ({
  event: 'output',
  data: { terminalId: 't1', sequence, bytesBase64: b64(data) },
});

async function written(bridge: FakeBridge): Promise<string[]> {
  return (await bridge.calls('terminal_write')).map((call) => unb64(call.args.dataBase64));
}

describe('the terminal surface', () => {
  it('shows the snapshot then newer live output once each, joins a split "€", and renders under the policy', async () => {
    const { page, bridge, problems } = await openTerminal({
      terminal_attach: { ...snapshot(b64('saved-line\r\n'), 7), delayMs: 800 },
    });
    const channel = await attachChannel(bridge);
    // Output that races the snapshot: 7 is inside it, 8 is new.
    await bridge.send(channel, output(7, 'DUPLICATE-7\r\n'));
    await bridge.send(channel, output(8, 'live-8\r\n'));
    const rows = page.locator('.xterm-rows');
    await expect.poll(() => rows.innerText()).toContain('live-8');
    await bridge.send(channel, output(8, 'DUPLICATE-8\r\n'));
    await bridge.send(channel, output(5, 'STALE-5\r\n'));
    await bridge.send(channel, output(9, [0x70, 0x72, 0x69, 0x63, 0x65, 0x20, 0xe2, 0x82]));
    await bridge.send(channel, output(10, [0xac, 0x0d, 0x0a]));
    await expect.poll(() => rows.innerText()).toContain('price €');

    const text = await rows.innerText();
    expect(text.indexOf('saved-line')).toBeLessThan(text.indexOf('live-8'));
    expect(text).not.toMatch(/DUPLICATE|STALE|\uFFFD/);
    expect(await problems.list()).toEqual([]);
    await page.close();
  });

  // The desktop starts a resumed session's output with CAN, after the earlier session's bytes as they were.
  it.each([
    ['a title never finished', '\x1b]0;half a title'],
    ['a device control string never finished', '\x1bP1$r'],
    ['a lone escape', '\x1b'],
  ])('draws a resumed session after %s in the earlier one, replayed and live', async (_name, tail) => {
    const { page, bridge } = await openTerminal({
      terminal_attach: snapshot(b64(`earlier work\r\n${tail}\x18resumed session\r\n`), 2),
    });
    const channel = await attachChannel(bridge);
    await bridge.send(channel, output(3, 'live-3\r\n'));
    const rows = page.locator('.xterm-rows');
    await expect.poll(() => rows.innerText()).toContain('live-3');
    const text = await rows.innerText();
    expect(text).toContain('earlier work');
    expect(text).toContain('resumed session');
    await page.close();
  });

  it('acknowledges a flood as the emulator takes it in, and skips ahead to the newest output when told', async () => {
    const { page, bridge } = await openTerminal({ terminal_acknowledge_output: { ok: null } });
    const channel = await attachChannel(bridge);
    const rows = page.locator('.xterm-rows');
    const acknowledged = async () =>
      (await bridge.calls('terminal_acknowledge_output')).map((call) => {
        expect(call.args).toMatchObject({ terminalId: 't1', subscriptionId: 'sub-1' });
        return call.args.sequence as number;
      });
    const lines = (from: number, count: number) =>
      Array.from({ length: count }, (_, i) => `flood line ${from + i} ${'x'.repeat(60)}\r\n`).join('');

    // The desktop's side: it sends only while less than its window (512 KiB) is unacknowledged, so the
    // page must acknowledge as it goes or the flood stalls.
    const windowBytes = 512 * 1024;
    const sizes: number[] = [0];
    let line = 1;
    const deadline = Date.now() + 60_000;
    while (sizes.length <= 32) {
      const acks = await acknowledged();
      const through = acks.length > 0 ? acks[acks.length - 1]! : 0;
      expect(acks).toEqual([...acks].sort((a, b) => a - b));
      expect(through).toBeLessThan(sizes.length);
      const unacknowledged = sizes.slice(through + 1).reduce((sum, n) => sum + n, 0);
      if (unacknowledged >= windowBytes) {
        expect(Date.now()).toBeLessThan(deadline);
        await page.waitForTimeout(10);
        continue;
      }
      const text = lines(line, 3000);
      line += 3000;
      sizes.push(text.length);
      await bridge.send(channel, output(sizes.length - 1, text));
    }
    const last = sizes.length - 1;
    await expect.poll(() => rows.innerText(), { timeout: 20_000 }).toContain(`flood line ${line - 1} `);
    await expect.poll(async () => (await acknowledged()).slice(-1)[0]).toBe(last);

    // A window that fell too far behind: the desktop sends the ring in place of what it missed, and
    // output the ring already held is not shown again.
    await bridge.send(channel, {
      event: 'skipped',
      data: { terminalId: 't1', sequence: last + 50, bytesBase64: b64(lines(900_000, 3) + 'the newest line\r\n') },
    });
    await bridge.send(channel, output(last + 50, 'STALE\r\n'));
    await bridge.send(channel, output(last + 51, 'after the skip\r\n'));
    await expect.poll(() => rows.innerText()).toContain('after the skip');
    const text = await rows.innerText();
    expect(text).toMatch(/Output skipped while this view caught up\. The latest output follows\.\s+flood line 900000 /);
    expect(text).toContain('the newest line');
    expect(text).not.toContain('STALE');
    await page.close();
  });

  it('sends nothing for the answers the emulator gives while replaying, but answers live queries and typing', async () => {
    // A cursor-position and a device-attributes query inside the saved output: the agent that asked is gone.
    const { page, bridge } = await openTerminal({ terminal_attach: snapshot(b64('old\x1b[6n\x1b[c\r\n'), 3) });
    const channel = await attachChannel(bridge);
    await expect.poll(() => page.locator('.xterm-rows').innerText()).toContain('old');
    await page.waitForTimeout(300);
    expect(await written(bridge)).toEqual([]);

    await bridge.send(channel, output(4, '\x1b[6n'));
    // The emulator's cursor report is an escape sequence.
    // eslint-disable-next-line no-control-regex
    await expect.poll(() => written(bridge)).toEqual([expect.stringMatching(/^\x1b\[\d+;\d+R$/)]);
    await page.getByTestId('terminal-surface').click();
    await page.keyboard.type('y');
    await expect.poll(async () => (await written(bridge)).slice(1)).toEqual(['y']);
    await page.close();
  });

  it('sends each toolbar key as its bytes, one write after another, and keeps going after a failed write', async () => {
    const { page, bridge } = await openTerminal({
      terminal_write: [
        { ok: null, delayMs: 700 },
        { err: 'terminal is not running' },
        { ok: null, delayMs: 800 },
        { ok: null },
      ],
    });
    await attachChannel(bridge);
    await page.getByTestId('terminal-keys-toggle').click();
    const keys = page.getByTestId('terminal-control-keys');
    await expect.poll(() => keys.getAttribute('aria-label')).toBe('Terminal keys');
    for (const id of ['up', 'down', 'enter', 'escape', 'tab']) await page.getByTestId(`terminal-key-${id}`).click();

    // The first write is still out: nothing else may start before it ends.
    expect(await written(bridge)).toEqual(['\x1b[A']);
    // The failure of the second write shows until a later write gets through.
    await expect.poll(() => page.getByTestId('terminal-surface-note').innerText()).toBe('terminal is not running');
    await expect.poll(() => written(bridge)).toEqual(['\x1b[A', '\x1b[B', '\r', '\x1b', '\t']);
    await expect.poll(() => page.getByTestId('terminal-surface-note').count()).toBe(0);
    await page.close();
  });

  it('sizes a running terminal to its pane, and a stopped one offers reopening without keys or resizes', async () => {
    const { page, bridge } = await openTerminal();
    await expect.poll(async () => (await bridge.calls('terminal_resize')).length).toBeGreaterThan(0);
    const [last] = (await bridge.calls('terminal_resize')).slice(-1);
    expect(last!.args).toMatchObject({
      terminalId: 't1',
      rows: expect.any(Number) as number,
      cols: expect.any(Number) as number,
    });
    expect(last!.args.rows as number).toBeGreaterThan(1);
    await page.close();

    const stopped = await openTerminal({
      terminal_list: { ok: [terminal({ status: 'exited', exitCode: 0, processId: undefined })] },
      terminal_attach: snapshot('', 0, { status: 'exited' }),
    });
    await attachChannel(stopped.bridge);
    await expect
      .poll(() => stopped.page.locator('.xterm-rows').innerText())
      .toContain('No output was kept from the previous app session. Resume to continue.');
    expect(await stopped.page.getByTestId('terminal-surface-reopen').innerText()).toBe('Reopen Claude Code to type');
    expect(await stopped.page.getByTestId('terminal-keys-toggle').count()).toBe(0);
    await stopped.page.getByTestId('terminal-surface').click();
    await stopped.page.keyboard.type('z');
    await stopped.page.waitForTimeout(200);
    expect(await stopped.bridge.calls('terminal_resize')).toEqual([]);
    expect(await written(stopped.bridge)).toEqual([]);
    await stopped.page.close();
  });

  it('detaches and attaches anew when the status changes or another terminal is opened', async () => {
    const { page, bridge } = await openTerminal({
      terminal_list: { ok: [terminal(), terminal({ id: 't2', title: 'Other' })] },
      terminal_attach: [snapshot('', 0), { ok: { ...snapshot('', 0).ok, subscriptionId: 'sub-2' } }, snapshot('', 0)],
    });
    const channel = await attachChannel(bridge);
    await expect.poll(() => bridge.listening('zentravo-terminal-changed')).toBe(1);
    await bridge.emit(
      'zentravo-terminal-changed',
      terminal({ status: 'exited', exitCode: 0, processId: undefined, updatedAt: 2 }),
    );
    await expect.poll(async () => (await bridge.calls('terminal_attach')).length).toBe(2);
    expect((await bridge.calls('terminal_detach')).map((c) => c.args)).toEqual([
      { terminalId: 't1', subscriptionId: 'sub-1' },
    ]);
    expect(await page.getByTestId('terminal-keys-toggle').count()).toBe(0);
    // Output on the old subscription's channel no longer reaches the pane.
    await bridge.send(channel, output(1, 'OLD-CHANNEL\r\n'));

    await page.getByTestId('sidebar-terminal-t2').click();
    await expect
      .poll(async () => (await bridge.calls('terminal_attach')).map((c) => c.args.terminalId))
      .toEqual(['t1', 't1', 't2']);
    await expect
      .poll(async () => (await bridge.calls('terminal_detach')).map((c) => c.args))
      .toEqual([
        { terminalId: 't1', subscriptionId: 'sub-1' },
        { terminalId: 't1', subscriptionId: 'sub-2' },
      ]);
    expect(await page.locator('.xterm-rows').innerText()).not.toContain('OLD-CHANNEL');
    await page.close();
  });
});

describe('keys where the person typed them', () => {
  it('gives the composer the keys typed there that arrive after a click on the terminal, the terminal the keys after it', async () => {
    const { page, bridge } = await openTerminal();
    await attachChannel(bridge);
    const composer = page.getByTestId('captain-composer');
    await composer.fill('note to ');
    await page.evaluate(() =>
      window.addEventListener(
        'pointerdown',
        (event) => document.body.setAttribute('data-clicked', `${event.timeStamp}`),
        true,
      ),
    );
    await page.getByTestId('terminal-surface').click();
    // A page busy with output is handed the keys typed just before the click only after it, each with the
    // time it was typed; by then the terminal has the focus.
    await page.evaluate(() => {
      const terminal = document.querySelector('.xterm-helper-textarea')!;
      const clicked = Number(document.body.getAttribute('data-clicked'));
      for (const key of 'self') {
        const late = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true });
        Object.defineProperty(late, 'keyCode', { value: key.toUpperCase().charCodeAt(0) });
        Object.defineProperty(late, 'timeStamp', { value: clicked - 20 });
        terminal.dispatchEvent(late);
      }
    });
    await page.keyboard.type('ok');
    await expect.poll(async () => (await written(bridge)).join('')).toBe('ok');
    expect(await composer.inputValue()).toBe('note to self');
    expect(await page.evaluate(() => document.activeElement?.classList.contains('xterm-helper-textarea'))).toBe(true);
    await page.close();
  });

  it('closes the top-most dialog or the key panel on Escape and sends the agent no Escape while one is open', async () => {
    const { page, bridge } = await openTerminal();
    await attachChannel(bridge);
    const dialog = page.getByTestId('terminal-dialog');
    const keys = page.getByTestId('terminal-control-keys');

    await page.getByTestId('terminal-keys-toggle').click();
    await keys.waitFor();
    await page.getByTestId('new-terminal').click();
    await expect.poll(() => dialog.getByRole('heading').first().innerText()).toBe('New terminal');
    await page.keyboard.press('Escape');
    await expect.poll(() => dialog.count()).toBe(0);
    expect(await keys.count()).toBe(1);
    await page.keyboard.press('Escape');
    await expect.poll(() => keys.count()).toBe(0);

    // Even with the keyboard focus left in the terminal behind it, the dialog takes the Escape.
    await page.getByTestId('terminal-settings').click();
    await expect.poll(() => dialog.getByRole('heading').first().innerText()).toBe('Terminal setup');
    await page.locator('.xterm-helper-textarea').focus();
    await page.keyboard.press('Escape');
    await expect.poll(() => dialog.count()).toBe(0);

    // With nothing open, Escape is the agent's again.
    await page.getByTestId('terminal-surface').click();
    await page.keyboard.type('k');
    await page.keyboard.press('Escape');
    await expect.poll(async () => (await written(bridge)).join('')).toBe('k\x1b');
    await page.close();
  });

  it('gives the terminal the keys typed once a dialog over it goes, by Escape or by a press on its backdrop', async () => {
    const { page, bridge } = await openTerminal();
    await attachChannel(bridge);
    const dialog = page.getByTestId('terminal-dialog');
    await page.getByTestId('terminal-surface').click();

    // Escape: back to the terminal the person was typing in, not to the button pressed to open the dialog.
    await page.getByTestId('new-terminal').click();
    await dialog.waitFor();
    await page.keyboard.press('Escape');
    await expect.poll(() => dialog.count()).toBe(0);
    await page.keyboard.type('a');

    // A press on the backdrop where it covers the terminal: the terminal has the keys at once.
    await page.getByTestId('terminal-settings').click();
    await dialog.waitFor();
    const terminal = (await page.getByTestId('terminal-surface-emulator').boundingBox())!;
    const panel = (await dialog.boundingBox())!;
    const [x, y] = [
      [terminal.x + 16, terminal.y + terminal.height - 16],
      [terminal.x + terminal.width - 16, terminal.y + terminal.height - 16],
    ].find(([px, py]) => px! < panel.x || px! > panel.x + panel.width || py! > panel.y + panel.height)!;
    await page.mouse.click(x!, y!);
    await expect.poll(() => dialog.count()).toBe(0);
    await page.keyboard.type('b');
    await expect.poll(async () => (await written(bridge)).join('')).toBe('ab');
    await page.close();
  });
});

describe('the Captain composer', () => {
  it('adds a line break on Shift+Enter, ignores Enter while composing, and sends the trimmed prompt on Enter', async () => {
    const { page, bridge } = await openTerminal({ terminal_prompt: [{ err: 'agent is busy' }, { ok: null }] });
    const composer = page.getByTestId('captain-composer');
    await composer.fill('  fix the login');
    await composer.press('Shift+Enter');
    await composer.pressSequentially('and test it  ');
    expect(await composer.inputValue()).toBe('  fix the login\nand test it  ');
    await composer.evaluate((el) =>
      el.dispatchEvent(
        new KeyboardEvent('keydown', { key: 'Enter', isComposing: true, bubbles: true, cancelable: true }),
      ),
    );
    await page.waitForTimeout(200);
    expect(await bridge.calls('terminal_prompt')).toEqual([]);

    // A refused prompt keeps the draft for another try.
    await composer.press('Enter');
    await expect.poll(async () => (await bridge.calls('terminal_prompt')).length).toBe(1);
    expect(await composer.inputValue()).toBe('  fix the login\nand test it  ');
    await composer.press('Enter');
    await expect.poll(() => composer.inputValue()).toBe('');
    const prompts = (await bridge.calls('terminal_prompt')).map((c) => c.args);
    expect(prompts).toEqual([1, 2].map(() => ({ terminalId: 't1', prompt: 'fix the login\nand test it' })));
    await expect.poll(() => page.getByTestId('captain-message').first().innerText()).toBe('fix the login\nand test it');
    await page.close();
  });
});

/** A question of t1's agent as the desktop lists it. */
function asked(id: string, kind: string, blocking: boolean, event: Record<string, unknown>) {
  return {
    schema: 'zentravo.provider-event.v1',
    id,
    occurredAt: '2026-12-13T04:00:00Z',
    provider: 'claude-code',
    kind,
    blocking,
    terminal: { id: 't1', scopeId: SCOPE, workspaceId: 'w1' },
    event,
  };
}

describe('questions in the Captain chat', () => {
  it('answers a blocking elicitation with its own form, or declines or cancels it, and never offers a free reply', async () => {
    const schema = { properties: { branch: { type: 'string' } }, required: ['branch'] };
    const { page, bridge } = await openTerminal({
      terminal_provider_events: {
        ok: [
          asked('e-form', 'input.elicitation-requested', true, { message: 'Which branch?', requested_schema: schema }),
          asked('e-decline', 'input.elicitation-requested', true, { message: 'Deploy now?' }),
          asked('e-cancel', 'input.elicitation-requested', true, { message: 'Rename it?' }),
          asked('e-ask', 'turn.completed', false, { last_assistant_message: 'Shall I go on?' }),
        ],
      },
      terminal_answer_event: { ok: null },
    });
    const captain = page.getByTestId('terminal-captain');
    const card = (id: string) => captain.getByTestId(`terminal-question-${id}`);
    await card('e-form').waitFor();
    for (const id of ['e-form', 'e-decline', 'e-cancel']) {
      expect(await card(id).getByTestId('reply-form').count()).toBe(0);
      expect(await card(id).getByTestId('elicitation-form').count()).toBe(1);
      expect(await card(id).locator('[data-provider]').getAttribute('data-provider')).toBe('claude-code');
      expect(await card(id).evaluate((el) => getComputedStyle(el).paddingTop)).toBe('12px');
    }
    // A question the agent does not wait for keeps the free reply and may be dismissed.
    expect(await card('e-ask').getByTestId('reply-form').count()).toBe(1);
    expect(await card('e-ask').getByRole('button', { name: 'Dismiss question' }).count()).toBe(1);

    await card('e-form')
      .getByLabel(/Branch/)
      .fill('main');
    await card('e-form').getByRole('button', { name: 'Send answer' }).click();
    await expect.poll(() => card('e-form').getAttribute('data-status')).toBe('answered');
    expect(await card('e-form').getByTestId('question-answer').textContent()).toBe('Your answer: main');
    await card('e-decline').getByRole('button', { name: 'Decline' }).click();
    await expect.poll(() => card('e-decline').getAttribute('data-status')).toBe('answered');
    await card('e-cancel').getByRole('button', { name: 'Cancel' }).click();
    await expect.poll(() => card('e-cancel').getAttribute('data-status')).toBe('answered');
    expect((await bridge.calls('terminal_answer_event')).map((c) => c.args)).toEqual([
      { eventId: 'e-form', decision: { action: 'accept', content: { branch: 'main' } } },
      { eventId: 'e-decline', decision: { action: 'decline' } },
      { eventId: 'e-cancel', decision: { action: 'cancel' } },
    ]);
    await page.close();
  });
});

describe('the order of the Captain chat', () => {
  it('lists a prompt before the questions its agent asks while the page is busy, and answers only what was open', async () => {
    const { page, bridge } = await openTerminal({
      terminal_provider_events: {
        ok: [
          {
            ...asked('e-before', 'turn.completed', false, { last_assistant_message: 'What next?' }),
            occurredAt: new Date(Date.now() - 60_000).toISOString(),
          },
        ],
      },
      // The desktop answers once the device link took the prompt; the agent has it before that.
      terminal_prompt: { ok: null, delayMs: 150 },
      terminal_resolve_provider_event: { ok: null },
    });
    const messages = page.getByTestId('captain-messages');
    await messages.getByTestId('terminal-question-e-before').waitFor();
    await expect.poll(() => bridge.listening('zentravo-terminal-provider-event')).toBe(1);

    await page.getByTestId('captain-composer').fill('deploy it');
    await page.getByTestId('captain-composer').press('Enter');
    // A fast agent asks in reply before the desktop has answered the prompt call.
    const now = Date.now();
    await bridge.emit('zentravo-terminal-provider-event', {
      ...asked('e-form', 'input.elicitation-requested', true, { message: 'Which branch?' }),
      occurredAt: new Date(now).toISOString(),
    });
    await bridge.emit('zentravo-terminal-provider-event', {
      ...asked('e-more', 'turn.completed', false, { last_assistant_message: 'Shall I go on?' }),
      occurredAt: new Date(now + 1).toISOString(),
    });
    // The page is busy for a while: the prompt call's answer is handled only after it.
    await page.evaluate(() => {
      const end = performance.now() + 400;
      let spins = 0;
      while (performance.now() < end) spins += 1;
      return spins;
    });

    // Each item of the list, oldest first: a question by its event id, a message by its text.
    const order = () =>
      messages.locator('[data-testid="captain-message"], [data-testid^="terminal-question-"]').evaluateAll((items) =>
        items.map((item) => {
          const id = item.getAttribute('data-testid') ?? '';
          return id === 'captain-message' ? (item.textContent ?? '') : id.replace('terminal-question-', '');
        }),
      );
    await expect.poll(async () => (await order()).length).toBe(5);
    expect(await order()).toEqual([
      'e-before',
      'deploy it',
      'Sent to Claude Code. I’ll bring any question back here and into Inbox.',
      'e-form',
      'e-more',
    ]);
    const card = (id: string) => messages.getByTestId(`terminal-question-${id}`);
    await expect.poll(() => card('e-before').getAttribute('data-status')).toBe('answered');
    expect(await card('e-before').getByTestId('question-answer').textContent()).toBe('Your answer: deploy it');
    expect(await card('e-more').getAttribute('data-status')).toBe('pending');
    expect((await bridge.calls('terminal_resolve_provider_event')).map((c) => c.args)).toEqual([
      { eventId: 'e-before', resolution: 'answered' },
    ]);
    await page.close();
  });
});

describe('the active terminal header', () => {
  const exited = {
    status: 'exited',
    processId: undefined,
    providerSessionEstablished: true,
    resumeCapabilityVerified: true,
  };

  it('clears busy after a failed resume so the user can try again, and shows the failure', async () => {
    const { page, bridge } = await openTerminal({
      terminal_list: { ok: [terminal({ ...exited, exitCode: 1 })] },
      terminal_attach: snapshot(b64('bye\r\n'), 1, exited),
      terminal_reopen: [{ err: 'provider session is gone', delayMs: 1000 }, { hang: true }],
    });
    const reopen = page.getByTestId('terminal-reopen');
    expect(await page.getByTestId('terminal-actions').innerText()).toMatch(/Start new\s+Retry resume/);
    await reopen.click();
    await expect.poll(() => page.getByTestId('terminal-surface-reopen').innerText()).toBe('Reopening…');
    await expect.poll(() => page.getByTestId('terminals-toast').innerText()).toBe('provider session is gone');
    expect(await reopen.isEnabled()).toBe(true);
    expect(await page.getByTestId('terminal-surface-reopen').innerText()).toBe('Reopen Claude Code to type');
    await page.getByTestId('terminal-surface-reopen').click();
    await expect.poll(async () => (await bridge.calls('terminal_reopen')).length).toBe(2);
    expect(await reopen.isDisabled()).toBe(true);
    await page.close();
  });

  it('archives only after the native confirmation, then returns to the terminals overview', async () => {
    const { page, bridge } = await openTerminal({
      'plugin:dialog|message': [{ ok: 'Cancel' }, { ok: 'Stop and archive' }],
      terminal_archive: { ok: terminal({ status: 'archived' }) },
    });
    await page.getByTestId('terminal-archive').click();
    await expect.poll(async () => (await bridge.calls('plugin:dialog|message')).length).toBe(1);
    await page.waitForTimeout(200);
    expect(await bridge.calls('terminal_archive')).toEqual([]);

    await page.getByTestId('terminal-archive').click();
    await expect
      .poll(async () => (await bridge.calls('terminal_archive')).map((c) => c.args))
      .toEqual([{ terminalId: 't1' }]);
    const [asked] = await bridge.calls('plugin:dialog|message');
    expect(asked!.args).toEqual({
      message:
        'Archiving “Fix login” stops its running process. Its bounded terminal history remains available, and you can reopen it later.',
      title: 'Stop and archive this terminal?',
      kind: 'warning',
      buttons: ['Stop and archive', 'Cancel'],
      destructive: true,
    });
    await expect.poll(() => page.getByTestId('active-terminal-workspace').count()).toBe(0);
    expect(await page.getByTestId('terminal-workspace').count()).toBe(1);
    await page.close();
  });

  it('replaces a stale terminal outside the home folder with a new one in the same folder', async () => {
    const { page, bridge } = await openTerminal({
      terminal_list: { ok: [terminal({ status: 'unknown', processId: undefined })] },
      terminal_attach: snapshot('', 0, { status: 'unknown' }),
      'plugin:dialog|message': { ok: 'Discard & start new' },
      terminal_discard_unknown: { ok: null },
      terminal_create: { ok: terminal({ id: 't2' }) },
    });
    expect(await page.getByTestId('claude-home-warning').count()).toBe(0);
    await page.getByTestId('terminal-discard').click();
    await expect
      .poll(async () => (await bridge.calls('terminal_create')).map((c) => c.args))
      .toEqual([{ input: { provider: 'claude-code', cwd: '/home/ann/src', workspaceId: 'w1', title: 'Fix login' } }]);
    expect((await bridge.journal()).filter((l) => /discard_unknown|terminal_create$/.test(l))).toEqual([
      'invoke terminal_discard_unknown',
      'invoke terminal_create',
    ]);
    await page.close();
  });
});

describe('what the person typed and was told', () => {
  const second = terminalRecord('t2', { title: 'Write docs', provider: 'claude-code', cwd: '/home/ann/docs' });
  const composer = (page: Page) => page.getByTestId('captain-composer');
  const open = async (page: Page, id: string) => {
    await page.getByTestId(`sidebar-terminal-${id}`).click();
    await page.getByTestId('active-terminal-workspace').waitFor();
  };

  it('keeps each terminal’s draft through the inbox and another terminal', async () => {
    const { page } = await openTerminal({ terminal_list: { ok: [terminal(), second] } });
    await composer(page).fill('half a thought');
    await page.getByTestId('sidebar-nav-inbox').click();
    await page.getByTestId('inbox-view').waitFor();
    await open(page, 't1');
    expect(await composer(page).inputValue()).toBe('half a thought');
    await open(page, 't2');
    expect(await composer(page).inputValue()).toBe('');
    await composer(page).fill('for the docs');
    await open(page, 't1');
    expect(await composer(page).inputValue()).toBe('half a thought');
    await open(page, 't2');
    expect(await composer(page).inputValue()).toBe('for the docs');
    await page.close();
  });

  it('takes out of the draft only what a send sent, keeping what was typed while it was out', async () => {
    // Long enough for the person to go on typing while the prompt is out.
    const { page, bridge } = await openTerminal({ terminal_prompt: { ok: null, delayMs: 1_500 } });
    await composer(page).fill('deploy it');
    await composer(page).press('Enter');
    await expect.poll(async () => (await bridge.calls('terminal_prompt')).length).toBe(1);
    await page.keyboard.type('\nthen run the tests');
    await expect
      .poll(() => page.getByTestId('captain-message').allTextContents())
      .toEqual(['deploy it', 'Sent to Claude Code. I’ll bring any question back here and into Inbox.']);
    expect(await composer(page).inputValue()).toBe('then run the tests');
    expect((await bridge.calls('terminal_prompt')).map((c) => c.args)).toEqual([
      { terminalId: 't1', prompt: 'deploy it' },
    ]);
    await page.close();
  });

  it.each([
    ['Builds & channels', 'menu-builds'],
    ['Devices', 'menu-devices'],
    ['All workspaces', 'menu-profile-workspaces'],
  ])('keeps the Captain chat and the handled questions through a visit to %s', async (_name, entry) => {
    const { page } = await openTerminal({
      terminal_provider_events: {
        ok: [asked('e-next', 'turn.completed', false, { last_assistant_message: 'What next?' })],
      },
      terminal_prompt: { ok: null },
      terminal_resolve_provider_event: { ok: null },
    });
    await composer(page).fill('deploy it');
    await composer(page).press('Enter');
    const said = ['deploy it', 'Sent to Claude Code. I’ll bring any question back here and into Inbox.'];
    await expect.poll(() => page.getByTestId('captain-message').allTextContents()).toEqual(said);
    await composer(page).fill('and after that');

    await page.getByTestId('profile-menu-button').click();
    await page.getByTestId(entry).click();
    await page.getByTestId('workspace-screen').waitFor({ state: 'detached' });
    await page.goBack();
    await page.getByTestId('workspace-screen').waitFor();

    await page.getByTestId('sidebar-nav-inbox').click();
    await expect.poll(() => page.getByTestId('inbox-handled').getByTestId('terminal-question-e-next').count()).toBe(1);
    await open(page, 't1');
    expect(await page.getByTestId('captain-message').allTextContents()).toEqual(said);
    expect(await composer(page).inputValue()).toBe('and after that');
    await page.close();
  });
});
