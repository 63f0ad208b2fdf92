import type { Locator } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { openPage } from './support/browser';
import { HOUR, pageSuite, providerInfo, SCOPE, signedInTerminalsDesktop, terminalRecord, user } from './support/suite';
import type { HttpReply, Reply } from './support/fakeBridge';

const suite = pageSuite();

const ok = (body: unknown): HttpReply => ({ status: 200, body });

/** Ann's workspace w1 on the local backend: one agent, no rooms but its own. */
const WORKSPACE_ROUTES: Record<string, HttpReply> = {
  'GET /api/auth/session': ok({ session: user() }),
  'GET /api/jam/w1': ok({ jam: { id: 'w1', name: 'Recipe Planner', iconUrl: null } }),
  'GET /api/feature-flags/workspaces?jamId=w1': ok({ enabled: true, userId: 'user-ann' }),
  'GET /api/jam/w1/workspace': ok({
    homeRoom: { id: 'w1', name: 'Home' },
    agents: [{ id: 'agent-1', agentUsername: 'builder', displayName: 'Builder Bot' }],
    apps: [],
    activity: [],
  }),
  'GET /api/jam/w1/workspace/rooms': ok({ rooms: [{ id: 'w1', title: 'Home', createdAt: 1 }] }),
};

/** Ann signed in with the desktop's terminals on, and her backend answering the workspace's requests. */
function workspaceDesktop(answers: Record<string, Reply | Reply[]> = {}, http: Record<string, HttpReply> = {}) {
  const script = signedInTerminalsDesktop(answers);
  const scripted = Object.fromEntries(
    Object.entries(script.answers ?? {}).filter(([cmd]) => !cmd.startsWith('plugin:http|')),
  );
  return openPage(suite.browser, { desktop: { ...script, answers: scripted, http: { ...WORKSPACE_ROUTES, ...http } } });
}

const QUESTION = {
  schema: 'zentravo.provider-event.v1',
  id: 'e-perm',
  occurredAt: '2026-12-13T04:00:00Z',
  provider: 'codex',
  kind: 'input.permission-requested',
  blocking: true,
  terminal: { id: 't1', scopeId: SCOPE, workspaceId: 'w1' },
  event: { tool_name: 'Bash', tool_input: { command: 'rm -rf build' } },
};

/**
 * The contrast ratio of an element's text against what lies behind it, as the page paints them. Text and
 * backgrounds with transparency are blended over the nearest opaque background of an ancestor. A badge
 * that sits on a picture ("anything" behind it) is measured over black and over white, and the worse counts.
 */
function contrastOf(locator: Locator, behind: 'ancestors' | 'anything'): Promise<number> {
  return locator.evaluate((element, over) => {
    type Rgba = [number, number, number, number];
    const parse = (css: string): Rgba => {
      const parts = (css.match(/[\d.]+/g) ?? []).map(Number);
      return [parts[0] ?? 0, parts[1] ?? 0, parts[2] ?? 0, parts[3] ?? 1];
    };
    const blend = (top: Rgba, under: Rgba): Rgba => {
      const a = top[3];
      return [0, 1, 2].map((i) => top[i]! * a + under[i]! * (1 - a)).concat(1) as Rgba;
    };
    const luminance = ([r, g, b]: Rgba) => {
      const channel = (value: number) => {
        const s = value / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      };
      return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
    };
    const ratio = (text: Rgba, ground: Rgba) => {
      const [light, dark] = [luminance(blend(text, ground)), luminance(ground)].sort((x, y) => y - x);
      return (light! + 0.05) / (dark! + 0.05);
    };
    const layers: Rgba[] = [];
    for (let node: Element | null = element; node; node = node.parentElement) {
      const colour = parse(getComputedStyle(node).backgroundColor);
      if (colour[3] > 0) layers.push(colour);
      if (colour[3] >= 1 || over === 'anything') break;
    }
    const grounds: Rgba[] =
      over === 'anything'
        ? [
            [0, 0, 0, 1],
            [255, 255, 255, 1],
          ]
        : [[0, 0, 0, 1]];
    const text = parse(getComputedStyle(element).color);
    return Math.min(
      ...grounds.map((ground) =>
        ratio(
          text,
          layers.reduceRight((under, top) => blend(top, under), ground),
        ),
      ),
    );
  }, behind);
}

async function contrasts(badges: [string, Locator, 'ancestors' | 'anything'][]): Promise<Record<string, number>> {
  const measured: Record<string, number> = {};
  for (const [name, locator, behind] of badges) {
    await locator.waitFor();
    measured[name] = Math.round((await contrastOf(locator, behind)) * 100) / 100;
  }
  return measured;
}

const readable = (measured: Record<string, number>) => Object.entries(measured).filter(([, ratio]) => ratio < 4.5);

describe('badges', () => {
  it('read at 4.5:1 or better on the workspace cards, whatever the cover behind them', async () => {
    const jam = (id: string, extra: Record<string, unknown>) => ({
      id,
      name: id,
      createdAt: Date.now() - HOUR,
      ...extra,
    });
    const { page } = await workspaceDesktop(
      {},
      {
        'GET /api/jam/list?preview=lite&limit=50': ok({
          jams: [
            jam('planning', { roomStates: ['question'] }),
            jam('building', { roomStates: ['building'], type: 'agent' }),
            jam('published', { hasPublishedRoom: true }),
            jam('idle', {}),
          ],
        }),
      },
    );
    await page.goto(`${suite.server.origin}/#/workspaces`);
    const card = (id: string) => page.getByTestId(`workspace-card-${id}`);
    const measured = await contrasts([
      ...['planning', 'building', 'published', 'idle'].map(
        (id) => [`${id} stage`, card(id).getByTestId('workspace-card-stage'), 'anything'] as const,
      ),
      ['private', card('idle').getByTitle('Private workspace'), 'anything'],
      ['app tag', card('idle').getByText('App', { exact: true }), 'ancestors'],
      ['agent tag', card('building').getByText('Agent', { exact: true }), 'ancestors'],
    ] as [string, Locator, 'ancestors' | 'anything'][]);
    expect(readable(measured)).toEqual([]);
    await page.close();
  });

  it('read at 4.5:1 or better on the workspace page and in the terminal views', async () => {
    const { page } = await workspaceDesktop({
      terminal_list: { ok: [terminalRecord('t1', { channelId: 'room-1' })] },
      terminal_provider_events: { ok: [QUESTION] },
      terminal_attach: {
        ok: { subscriptionId: 'sub-1', terminal: terminalRecord('t1'), outputBase64: '', sequence: 0 },
      },
      terminal_resize: { ok: null },
      terminal_detach: { ok: null },
    });
    await page.setViewportSize({ width: 1400, height: 900 });
    await page.goto(`${suite.server.origin}/#/workspace/w1`);
    await page.getByTestId('workspace-home').waitFor();
    const onPage = await contrasts([
      ['agent initials', page.getByTestId('sidebar-agent-agent-1').getByText('BB', { exact: true }), 'ancestors'],
      ['profile initial', page.getByTestId('profile-menu-button').getByText('A', { exact: true }), 'ancestors'],
      ['top bar initial', page.getByTestId('workspace-top-bar').getByText('A', { exact: true }), 'ancestors'],
      ['inbox count', page.getByTestId('sidebar-nav-inbox').getByText('1', { exact: true }), 'ancestors'],
      ...[0, 1, 2, 3].map(
        (i) =>
          [`widget ${i} coming`, page.getByText('Coming to desktop', { exact: true }).nth(i), 'ancestors'] as const,
      ),
    ] as [string, Locator, 'ancestors' | 'anything'][]);

    await page.getByTestId('sidebar-terminals-header').click();
    const overview = await contrasts([
      ['card pending count', page.getByTestId('terminal-card-pending'), 'ancestors'],
      ['card channel tag', page.getByTestId('terminal-room-t1'), 'ancestors'],
    ]);
    await page.getByTestId('sidebar-nav-inbox').click();
    const inbox = await contrasts([
      ['inbox pill', page.getByTestId('inbox-pending-pill'), 'ancestors'],
      ['waiting', page.getByTestId('terminal-inbox').getByTestId('question-status'), 'ancestors'],
    ]);
    await page.getByTestId('sidebar-terminal-t1').click();
    const captain = await contrasts([
      ['needs you', page.getByTestId('captain-needs-you'), 'ancestors'],
      ['composer hint', page.getByTestId('captain-composer-hint'), 'ancestors'],
      ['folder under the title', page.getByTestId('terminal-folder'), 'ancestors'],
    ]);
    expect(readable({ ...onPage, ...overview, ...inbox, ...captain })).toEqual([]);
    await page.close();
  });
});

/** Computed styles of an element, by CSS property name. */
function styles(locator: Locator, names: string[]): Promise<Record<string, string>> {
  return locator.evaluate(
    (element, wanted) =>
      Object.fromEntries(wanted.map((name) => [name, getComputedStyle(element).getPropertyValue(name)])),
    names,
  );
}

const GRADIENT_ACTION = {
  'font-weight': '700',
  'background-image': 'linear-gradient(90deg, rgb(119, 72, 239), rgb(49, 108, 216))',
  'border-top-left-radius': '12px',
};

describe('the terminal palette and the gradient action', () => {
  it('paints cards, commands, inputs, errors and the toast in the terminal colours, and primary actions with the gradient class', async () => {
    const { page } = await workspaceDesktop({
      'plugin:path|resolve_directory': { ok: '/home/ann' },
      terminal_list: { ok: [terminalRecord('t1'), terminalRecord('t2', { status: 'exited', exitCode: 0 })] },
      terminal_provider_events: { ok: [QUESTION] },
      terminal_provider_info: {
        ok: [providerInfo('codex', 'Codex')],
      },
      terminal_answer_event: { err: 'the provider stopped waiting for this answer' },
      terminal_reopen: { err: 'Codex could not start' },
      terminal_create: { err: 'the folder does not exist' },
      terminal_attach: {
        ok: { subscriptionId: 'sub-1', terminal: terminalRecord('t1'), outputBase64: '', sequence: 0 },
      },
      terminal_resize: { ok: null },
      terminal_detach: { ok: null },
      terminal_write: { err: 'terminal is not running' },
    });
    await page.setViewportSize({ width: 1400, height: 900 });
    await page.goto(`${suite.server.origin}/#/workspace/w1`);
    await page.getByTestId('sidebar-dm').click();
    expect(
      await styles(
        page.getByTestId('workspace-placeholder').getByRole('button', { name: 'Open on web' }),
        Object.keys(GRADIENT_ACTION),
      ),
    ).toEqual(GRADIENT_ACTION);

    // A question card in the inbox: its fill, its command block, its primary action and a refusal under it.
    await page.getByTestId('sidebar-nav-inbox').click();
    const card = page.getByTestId('terminal-question-e-perm');
    expect(await styles(card, ['background-color'])).toEqual({ 'background-color': 'rgb(32, 35, 45)' });
    expect(await styles(card.locator('pre'), ['background-color', 'color'])).toEqual({
      'background-color': 'rgb(20, 22, 28)',
      color: 'rgb(200, 208, 255)',
    });
    const allow = card.getByRole('button', { name: 'Allow once' });
    expect(await styles(allow, Object.keys(GRADIENT_ACTION))).toEqual(GRADIENT_ACTION);
    await allow.hover();
    await expect.poll(async () => (await styles(allow, ['opacity'])).opacity).toBe('0.9');
    await allow.click();
    expect(await styles(card.getByTestId('question-error'), ['color'])).toEqual({ color: 'rgb(253, 115, 115)' });

    // The overview's cards, and the toast of a refused reopen.
    await page.getByTestId('sidebar-terminals-header').click();
    const terminalCard = page.getByTestId('terminal-card-t1');
    expect(await styles(terminalCard, ['background-color'])).toEqual({ 'background-color': 'rgb(28, 31, 40)' });
    await terminalCard.hover();
    await expect
      .poll(async () => (await styles(terminalCard, ['background-color']))['background-color'])
      .toBe('rgb(32, 35, 45)');
    await page.getByTestId('terminal-resume-t2').click();
    expect(
      await styles(page.getByTestId('terminals-toast'), ['background-color', 'color', 'border-top-color']),
    ).toEqual({
      'background-color': 'rgb(53, 31, 39)',
      color: 'rgb(255, 154, 154)',
      'border-top-color': 'rgba(253, 83, 83, 0.3)',
    });

    // The new-terminal dialog's inputs and its error line.
    await page.getByTestId('new-terminal').click();
    const title = page.getByTestId('new-terminal-title');
    expect(await styles(title, ['background-color'])).toEqual({ 'background-color': 'rgb(21, 23, 30)' });
    await title.focus();
    expect(await styles(title, ['border-top-color'])).toEqual({ 'border-top-color': 'rgb(119, 141, 255)' });
    await page.getByTestId('new-terminal-cwd').fill('/srv/gone');
    await page.getByTestId('create-terminal-submit').click();
    expect(await styles(page.getByTestId('new-terminal-error'), ['color'])).toEqual({ color: 'rgb(255, 138, 138)' });
    await page.getByTestId('terminal-dialog').getByRole('button', { name: 'Cancel' }).click();

    // The live pane: the provider badge in its header, and the note of a refused key.
    await page.getByTestId('sidebar-terminal-t1').click();
    const live = page.getByRole('region', { name: 'Live terminal' });
    expect(await live.locator('header [data-provider]').getAttribute('data-provider')).toBe('codex');
    expect(await styles(page.getByTestId('terminal-keys-toggle'), ['background-color'])).toEqual({
      'background-color': 'rgba(34, 37, 49, 0.96)',
    });
    await page.getByTestId('terminal-keys-toggle').click();
    expect(await styles(page.getByTestId('terminal-key-enter'), ['background-color'])).toEqual({
      'background-color': 'rgb(21, 23, 30)',
    });
    await page.getByTestId('terminal-key-enter').click();
    expect(
      await styles(page.getByTestId('terminal-surface-note'), ['border-top-color', 'background-color', 'color']),
    ).toEqual({
      'border-top-color': 'rgba(253, 83, 83, 0.3)',
      'background-color': 'rgb(53, 31, 39)',
      color: 'rgb(255, 154, 154)',
    });
    await page.close();
  });
});
