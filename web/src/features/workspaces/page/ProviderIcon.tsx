import { Bot, Braces, Moon, MousePointer2, SquareTerminal, type LucideIcon } from 'lucide-react';
import type { TerminalProvider } from '../../../lib/terminalTypes';

const PROVIDERS: Record<TerminalProvider, { icon: LucideIcon; className: string }> = {
  shell: { icon: SquareTerminal, className: 'bg-provider-shell-tint/15 text-provider-shell' },
  'claude-code': { icon: Braces, className: 'bg-provider-claude-tint/15 text-provider-claude' },
  codex: { icon: Bot, className: 'bg-provider-codex-tint/15 text-provider-codex' },
  cursor: { icon: MousePointer2, className: 'bg-provider-cursor-tint/15 text-provider-cursor' },
  'kimi-code': { icon: Moon, className: 'bg-provider-kimi-tint/15 text-provider-kimi' },
};

const SIZES = {
  sm: { box: 'h-5 w-5 rounded', glyph: 'h-3 w-3' },
  md: { box: 'h-7 w-7 rounded-md', glyph: 'h-4 w-4' },
  lg: { box: 'h-10 w-10 rounded-lg', glyph: 'h-6 w-6' },
};

export function ProviderIcon({ provider, size = 'md' }: { provider: TerminalProvider; size?: keyof typeof SIZES }) {
  const { icon: Icon, className } = PROVIDERS[provider] ?? PROVIDERS.shell;
  const { box, glyph } = SIZES[size];
  return (
    <span data-provider={provider} className={`inline-flex shrink-0 items-center justify-center ${box} ${className}`}>
      <Icon className={glyph} aria-hidden />
    </span>
  );
}
