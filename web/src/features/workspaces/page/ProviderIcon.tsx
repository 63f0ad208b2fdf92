import { Bot, Braces, Moon, MousePointer2, SquareTerminal, type LucideIcon } from 'lucide-react';
import type { TerminalProvider } from '../../../lib/terminalTypes';

const PROVIDERS: Record<TerminalProvider, { icon: LucideIcon; className: string }> = {
  shell: { icon: SquareTerminal, className: 'bg-sky-500/15 text-sky-400' },
  'claude-code': { icon: Braces, className: 'bg-orange-500/15 text-orange-400' },
  codex: { icon: Bot, className: 'bg-emerald-500/15 text-emerald-400' },
  cursor: { icon: MousePointer2, className: 'bg-white/15 text-white' },
  'kimi-code': { icon: Moon, className: 'bg-violet-500/15 text-violet-400' },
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
