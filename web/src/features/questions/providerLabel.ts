import type { TerminalProvider } from '../../lib/terminalTypes';

const PROVIDERS: readonly TerminalProvider[] = ['shell', 'claude-code', 'codex', 'cursor', 'kimi-code'];

const LABELS: Partial<Record<string, string>> = {
  'claude-code': 'Claude Code',
  codex: 'Codex',
  cursor: 'Cursor',
  'kimi-code': 'Kimi Code',
};

/** The provider's display name; a plain shell and anything unknown show as "Terminal". */
export function providerLabel(provider: string): string {
  return LABELS[provider] ?? 'Terminal';
}

/** An agent name the page does not know is treated as a plain shell. */
export function normalizeProvider(provider: unknown): TerminalProvider {
  return PROVIDERS.find((known) => known === provider) ?? 'shell';
}
