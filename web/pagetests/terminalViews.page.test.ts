import { describe, expect, it } from 'vitest';
import { openPage } from './support/browser';
import { HOUR, pageSuite, providerInfo, SCOPE, signedInTerminalsDesktop, terminalRecord } from './support/suite';
import { type Reply } from './support/fakeBridge';

const suite = pageSuite();

const PROVIDER_EVENT = 'zentravo-terminal-provider-event';
const ESC = '\u001b';

function terminal(id: string, more: Record<string, unknown> = {}) {
  return terminalRecord(id, { title: `Job ${id}`, updatedAt: Date.now(), ...more });
}

function providerEvent(id: string, kind: string, blocking: boolean, event: Record<string, unknown>) {
  return {
    schema: 'zentravo.provider-event.v1',
    id,
    occurredAt: '2026-12-13T04:00:00Z',
    provider: 'codex',
    kind,
    blocking,
    terminal: { id: 't1', scopeId: SCOPE, workspaceId: 'w1' },
    event,
  };
}

const PERMISSION = providerEvent('e-perm', 'input.permission-requested', true, {
  tool_name: 'Bash',
  tool_input: { command: 'rm -rf build' },
});
const ASKED = providerEvent('e-ask', 'turn.completed', false, { last_assistant_message: 'Done. Shall I deploy it?' });

/** Ann signed in with the desktop's terminals on, looking at workspace w1. */
async function workspace(answers: Record<string, Reply | Reply[]> = {}) {
  const opened = await openPage(suite.browser, {
    desktop: signedInTerminalsDesktop({ terminal_list: { ok: [terminal('t1')] }, ...answers }),
  });
  await opened.page.setViewportSize({ width: 1400, height: 900 });
  await opened.page.goto(`${suite.server.origin}/#/workspace/w1`);
  return { page: opened.page, bridge: opened.bridge! };
}

const decoded = (base64: unknown) => Buffer.from(String(base64), 'base64').toString('utf8');

describe('the question inbox', () => {
  it('shows one card per event, retries a refused allow, and pastes a free reply into the terminal', async () => {
    const { page, bridge } = await workspace({
      terminal_provider_events: { ok: [PERMISSION, ASKED] },
      terminal_answer_event: [{ err: 'the provider stopped waiting for this answer', delayMs: 200 }, { ok: null }],
      terminal_write: { ok: null },
      terminal_resolve_provider_event: { ok: null },
    });
    await page.getByTestId('sidebar-nav-inbox').click();
    const permission = page.getByTestId('terminal-question-e-perm');
    await permission.waitFor();
    await expect.poll(() => bridge.listening(PROVIDER_EVENT)).toBeGreaterThan(0);
    await bridge.emit(PROVIDER_EVENT, PERMISSION);
    expect(await page.locator('[data-testid^="terminal-question-"]').count()).toBe(2);
    expect(await page.getByTestId('inbox-pending-pill').textContent()).toBe('2 need you');
    expect(await permission.getByText('rm -rf build').count()).toBe(1);
    // A blocking permission is answered with its own buttons, never a free reply.
    expect(await permission.getByTestId('reply-form').count()).toBe(0);

    const allow = permission.getByRole('button', { name: 'Allow once' });
    await allow.click();
    await expect
      .poll(() => permission.getByTestId('question-error').textContent())
      .toBe('the provider stopped waiting for this answer');
    expect(await allow.isEnabled()).toBe(true);
    expect(await permission.getAttribute('data-status')).toBe('pending');

    await allow.click();
    await expect.poll(() => permission.getAttribute('data-status')).toBe('answered');
    expect(await permission.getByTestId('question-answer').textContent()).toBe('Your answer: Allowed');
    expect(await permission.getByTestId('question-error').count()).toBe(0);
    expect((await bridge.calls('terminal_answer_event')).map((c) => c.args)).toEqual([
      { eventId: 'e-perm', decision: { action: 'allow' } },
      { eventId: 'e-perm', decision: { action: 'allow' } },
    ]);
    expect(await page.getByTestId('inbox-handled').getByTestId('terminal-question-e-perm').count()).toBe(1);
    expect(await page.getByTestId('inbox-pending-pill').textContent()).toBe('1 needs you');

    const asked = page.getByTestId('terminal-question-e-ask');
    await asked.getByPlaceholder('Reply to Codex…').fill('yes, to staging');
    await asked.getByRole('button', { name: 'Send' }).click();
    await expect.poll(() => asked.getAttribute('data-status')).toBe('answered');
    const writes = await bridge.calls('terminal_write');
    expect(writes.map((c) => [c.args.terminalId, decoded(c.args.dataBase64)])).toEqual([
      ['t1', `${ESC}[200~yes, to staging${ESC}[201~\r`],
    ]);
    expect((await bridge.calls('terminal_resolve_provider_event')).map((c) => c.args)).toEqual([
      { eventId: 'e-ask', resolution: 'answered' },
    ]);
    await page.getByTestId('inbox-empty').waitFor();
    await page.close();
  });

  it('checks an elicitation form before anything is sent', async () => {
    const schema = {
      properties: { retry_count: { type: 'integer' }, confirm: { type: 'boolean' }, tags: { type: 'array' } },
      required: ['confirm'],
    };
    const { page, bridge } = await workspace({
      terminal_provider_events: {
        ok: [
          providerEvent('e-form', 'input.elicitation-requested', true, {
            message: 'How should I retry?',
            requested_schema: schema,
          }),
        ],
      },
      terminal_answer_event: { ok: null },
    });
    await page.getByTestId('sidebar-nav-inbox').click();
    const card = page.getByTestId('terminal-question-e-form');
    const send = card.getByRole('button', { name: 'Send answer' });
    await send.waitFor();
    expect(await send.isDisabled()).toBe(true);
    expect(await card.locator('select[data-field="confirm"] option').allTextContents()).toEqual([
      'Choose…',
      'True',
      'False',
    ]);

    await card.locator('select[data-field="confirm"]').selectOption('true');
    const cases: [string, string, string][] = [
      ['2.5', '', 'retry_count must be a whole number'],
      ['3', '{"a":1}', 'tags must be a JSON array'],
      ['3', '[oops', 'tags must be valid JSON'],
    ];
    for (const [count, tags, error] of cases) {
      await card.locator('input[data-field="retry_count"]').fill(count);
      await card.locator('input[data-field="tags"]').fill(tags);
      await send.click();
      await expect.poll(() => card.getByTestId('question-error').textContent()).toBe(error);
    }
    expect(await bridge.calls('terminal_answer_event')).toEqual([]);

    await card.locator('input[data-field="tags"]').fill('');
    await card.locator('input[data-field="retry_count"]').fill('0x10');
    await send.click();
    await expect.poll(() => card.getAttribute('data-status')).toBe('answered');
    expect((await bridge.calls('terminal_answer_event')).map((c) => c.args)).toEqual([
      { eventId: 'e-form', decision: { action: 'accept', content: { retry_count: 16, confirm: true } } },
    ]);
    expect(await card.getByTestId('question-answer').textContent()).toBe('Your answer: 16, true');
    await page.close();
  });
  it('keeps the fields of two cards apart when both ask for the same one', async () => {
    const form = (id: string, terminalId: string) => ({
      ...providerEvent(id, 'input.elicitation-requested', true, {
        message: `Which branch for ${terminalId}?`,
        requested_schema: { properties: { branch: { type: 'string' } }, required: ['branch'] },
      }),
      terminal: { id: terminalId, scopeId: SCOPE, workspaceId: 'w1' },
    });
    const { page, bridge } = await workspace({
      terminal_list: { ok: [terminal('t1'), terminal('t2')] },
      terminal_provider_events: { ok: [form('e-one', 't1'), form('e-two', 't2')] },
      terminal_answer_event: { ok: null },
    });
    await page.getByTestId('sidebar-nav-inbox').click();
    const first = page.getByTestId('terminal-question-e-one');
    const second = page.getByTestId('terminal-question-e-two');
    await second.waitFor();
    // A person finds each field by its label, and clicking a label focuses its own card's field.
    const fields = page.getByLabel(/^Branch/);
    expect(await fields.count()).toBe(2);
    const ids = await fields.evaluateAll((inputs) => inputs.map((input) => input.id));
    expect(new Set(ids).size).toBe(2);
    await second.locator('label').click();
    await page.keyboard.type('release');
    await first.locator('label').click();
    await page.keyboard.type('main');
    await second.getByRole('button', { name: 'Send answer' }).click();
    await expect.poll(() => second.getAttribute('data-status')).toBe('answered');
    await first.getByRole('button', { name: 'Send answer' }).click();
    await expect.poll(() => first.getAttribute('data-status')).toBe('answered');
    expect((await bridge.calls('terminal_answer_event')).map((c) => c.args)).toEqual([
      { eventId: 'e-two', decision: { action: 'accept', content: { branch: 'release' } } },
      { eventId: 'e-one', decision: { action: 'accept', content: { branch: 'main' } } },
    ]);
    await page.close();
  });
});

describe('the terminals view', () => {
  it('keeps Claude Code out of the home folder however it is typed', async () => {
    const { page, bridge } = await workspace({
      'plugin:path|resolve_directory': { ok: '/home/ann' },
      terminal_list: {
        ok: [
          terminal('t1', { cwd: '/home/ann', updatedAt: Date.now() }),
          terminal('t2', { cwd: '/srv/app', updatedAt: Date.now() - HOUR }),
          terminal('t3', { cwd: '/setup', purpose: 'plugin_setup', updatedAt: Date.now() }),
        ],
      },
      terminal_provider_info: {
        ok: [
          providerInfo('claude-code', 'Claude Code', true),
          providerInfo('codex', 'Codex', true),
          providerInfo('cursor', 'Cursor', false),
        ],
      },
      terminal_create: { ok: terminal('t9', { provider: 'claude-code', title: 'Site' }) },
    });
    // The sidebar's shortcut opens the dialog over a terminals view that has not been loaded yet.
    await page.getByTestId('sidebar-terminals').getByRole('button', { name: 'New terminal' }).click();
    const dialog = page.getByTestId('terminal-dialog');
    await dialog.waitFor();
    const folder = page.getByTestId('new-terminal-cwd');
    const submit = page.getByTestId('create-terminal-submit');
    await expect.poll(() => folder.inputValue()).toBe('/srv/app');
    expect(await page.getByTestId('new-terminal-provider-claude-code').getAttribute('aria-pressed')).toBe('true');
    expect(await page.getByTestId('new-terminal-provider-cursor').isDisabled()).toBe(true);

    const cases: [string, string, boolean][] = [
      ['claude-code', '/home/ann', true],
      ['claude-code', '/home/ann/', true],
      ['claude-code', '\\home\\ann\\', true],
      ['claude-code', '~', true],
      ['claude-code', '/home/Ann', false],
      ['codex', '/home/ann', false],
      ['claude-code', '/home/ann/site', false],
    ];
    for (const [provider, path, refused] of cases) {
      await page.getByTestId(`new-terminal-provider-${provider}`).click();
      await folder.fill(path);
      expect([provider, path, await submit.isDisabled()]).toEqual([provider, path, refused]);
      const hint = page.getByTestId('new-terminal-home-hint');
      if (provider === 'claude-code')
        expect([path, await hint.getAttribute('data-warning')]).toEqual([path, refused ? 'true' : null]);
    }

    await page.getByTestId('new-terminal-title').fill('  Site  ');
    await submit.click();
    await expect.poll(() => page.getByTestId('terminals-crumb-title').textContent()).toBe('Site');
    expect(await dialog.count()).toBe(0);
    expect((await bridge.calls('terminal_create')).map((c) => c.args.input as Record<string, unknown>)).toEqual([
      expect.objectContaining({ provider: 'claude-code', title: 'Site', cwd: '/home/ann/site' }),
    ]);
    await page.close();
  });

  it('frees a card after a failed reopen, shows why, and lets the user try again', async () => {
    const { page, bridge } = await workspace({
      terminal_list: { ok: [terminal('t1', { status: 'exited', exitCode: 0 })] },
      terminal_reopen: [{ err: 'Codex could not start: exec format error', delayMs: 300 }, { ok: terminal('t1') }],
    });
    await page.getByTestId('sidebar-terminals-header').click();
    const card = page.getByTestId('terminal-card-t1');
    expect(await card.getByTestId('terminal-card-status').textContent()).toBe('Codex · Exited 0 · now');
    const reopen = page.getByTestId('terminal-resume-t1');
    expect((await reopen.textContent())?.trim()).toBe('Reopen');

    await reopen.click();
    await expect.poll(() => reopen.isDisabled()).toBe(true);
    await expect
      .poll(() => page.getByTestId('terminals-toast').textContent())
      .toBe('Codex could not start: exec format error');
    await expect.poll(() => reopen.isEnabled()).toBe(true);
    expect(await page.getByTestId('terminals-overview').count()).toBe(1);

    await reopen.click();
    await expect.poll(() => page.getByTestId('terminals-crumb-title').textContent()).toBe('Job t1');
    expect(await page.getByTestId('terminals-toast').count()).toBe(0);
    expect(await bridge.calls('terminal_reopen')).toHaveLength(2);
    await page.close();
  });
});
