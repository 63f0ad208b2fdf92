import { ChevronRight, RotateCcw } from 'lucide-react';
import { useTooltip } from '../../../components/Tooltip';
import type { TerminalSummary } from '../../../lib/terminalTypes';
import { ProviderIcon } from '../../workspaces/page/ProviderIcon';
import { providerLabel } from '../../questions/providerLabel';
import {
  canResumeSession,
  formatRelativeTime,
  isReopenable,
  terminalStatusLabel,
  workspaceChannelId,
} from './terminalViewModel';

export interface TerminalCardProps {
  terminal: TerminalSummary;
  pendingCount: number;
  open: () => void;
  resume: () => void;
  /** A resume of this card is on its way. */
  resuming: boolean;
}

export function TerminalCard({ terminal, pendingCount, open, resume, resuming }: TerminalCardProps) {
  const reopenable = isReopenable(terminal);
  const live = terminal.status === 'running' || terminal.status === 'starting';
  const channel = workspaceChannelId(terminal);
  const channelTip = useTooltip('This terminal is a channel in your workspace');
  return (
    <div
      data-testid={`terminal-card-${terminal.id}`}
      data-status={terminal.status}
      className="flex items-stretch gap-2 rounded-xl border border-line-subtle bg-terminal-card hover:border-line-hover hover:bg-terminal-raised"
    >
      <button
        type="button"
        aria-label={`Open ${terminal.title}`}
        onClick={open}
        className="flex min-w-0 flex-1 items-center gap-3 px-4 py-3 text-left"
      >
        <ProviderIcon provider={terminal.provider} size="lg" />
        <span className="flex min-w-0 flex-1 flex-col gap-1">
          <span className="flex min-w-0 items-center gap-2">
            <span className="truncate text-sm font-medium">{terminal.title}</span>
            {pendingCount > 0 && (
              <span
                data-testid="terminal-card-pending"
                className="rounded-full bg-terminal-accent px-1.5 text-[11px] font-semibold text-terminal-canvas"
              >
                {pendingCount}
              </span>
            )}
            {channel !== undefined && (
              <span
                data-testid={`terminal-room-${terminal.id}`}
                {...channelTip.anchor}
                className="rounded-full border border-border px-1.5 text-[11px] text-foreground/70"
              >
                Channel
              </span>
            )}
            {channelTip.tooltip}
          </span>
          <span
            data-testid="terminal-card-status"
            className="flex items-center gap-1.5 truncate text-xs text-muted-foreground"
          >
            <span
              aria-hidden
              className={`h-1.5 w-1.5 shrink-0 rounded-full ${live ? 'bg-status-ok' : 'bg-status-idle'}`}
            />
            {`${providerLabel(terminal.provider)} · ${terminalStatusLabel(terminal)} · ${formatRelativeTime(terminal.updatedAt)}`}
          </span>
        </span>
        {!reopenable && <ChevronRight className="h-4 w-4 shrink-0 text-muted-foreground" aria-hidden />}
      </button>
      {reopenable && (
        <button
          type="button"
          data-testid={`terminal-resume-${terminal.id}`}
          onClick={resume}
          disabled={resuming}
          aria-busy={resuming || undefined}
          className="my-2 mr-2 inline-flex items-center gap-1 rounded-lg border border-line px-3 text-xs hover:bg-secondary-hover disabled:opacity-50"
        >
          <RotateCcw className="h-3.5 w-3.5" aria-hidden />
          {canResumeSession(terminal) ? ' Resume' : ' Reopen'}
        </button>
      )}
    </div>
  );
}
