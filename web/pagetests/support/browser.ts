// Debian's chromium driven through playwright-core: never a downloaded browser. Each launch gets a fresh
// profile, so nothing one test stored (local storage, caches) leaks into the next.
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type BrowserContext, chromium, type Page } from 'playwright-core';
import { type BridgeScript, type FakeBridge, installFakeBridge } from './fakeBridge';

export const CHROMIUM = process.env.ZENTRAVO_CHROMIUM ?? '/usr/bin/chromium';

const FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export interface Browser {
  context: BrowserContext;
  close: () => Promise<void>;
}

export async function launchBrowser(): Promise<Browser> {
  const profile = await mkdtemp(join(tmpdir(), 'zentravo-pagetest-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: FLAGS,
  });
  return {
    context,
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

/** Everything the page reported that a healthy page never does: policy refusals, errors, crashes. */
export interface PageProblems {
  list: () => Promise<string[]>;
}

// Runs inside the page before its scripts.
function watchPolicy(): void {
  const found: string[] = [];
  Object.defineProperty(window, '__policyViolations', { value: found });
  document.addEventListener('securitypolicyviolation', (e) => {
    found.push(`${e.violatedDirective} refused ${e.blockedURI || 'inline'}`);
  });
}

export interface OpenedPage {
  page: Page;
  /** Present when the page was opened as the desktop would open it. */
  bridge: FakeBridge | null;
  problems: PageProblems;
}

export interface OpenOptions {
  /** A script for the fake desktop bridge; leave it out to open the page as a plain browser would. */
  desktop?: BridgeScript;
}

/** Opens a new tab with the policy watch and, for a desktop page, the fake bridge; does not navigate. */
export async function openPage(browser: Browser, options: OpenOptions = {}): Promise<OpenedPage> {
  const page = await browser.context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (error) => errors.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(`console: ${message.text()}`);
  });
  await page.addInitScript(watchPolicy);
  const bridge = options.desktop ? await installFakeBridge(page, options.desktop) : null;
  return {
    page,
    bridge,
    problems: {
      async list() {
        const violations = await page.evaluate(
          () => (window as unknown as { __policyViolations: string[] }).__policyViolations,
        );
        return [...violations.map((v) => `policy: ${v}`), ...errors];
      },
    },
  };
}
