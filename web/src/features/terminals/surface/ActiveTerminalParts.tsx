import { AlertTriangle, Archive, RotateCw, SquarePlus } from 'lucide-react';
import { useTooltip } from '../../../components/Tooltip';
import type { TerminalSummary } from '../../../lib/terminalTypes';
import { terminalStatusLabel } from '../views/terminalViewModel';
import type { HeaderActions } from './surfaceRules';

const ATTENTION =
  'border border-terminal-attention/40 bg-terminal-attention-fill text-terminal-attention hover:bg-terminal-attention-fill-hover';
const PLAIN = 'border border-line-strong text-foreground hover:bg-terminal-control-hover';
const GRADIENT = 'gradient-primary-button';

// Hidden in a header narrower than 30rem; the element stays for its text.
const NARROW_HIDDEN = '[@container(max-width:30rem)]:hidden';
const NARROW_ONLY = 'hidden [@container(max-width:30rem)]:block';

interface ActionButtonProps {
  testId: string;
  tone: string;
  busy: boolean;
  onClick: () => void;
  children: React.ReactNode;
  name?: string;
}

// Buttons keep their label on one line; a label that the pane is too narrow for is named for assistive
// technology and the tooltip instead (the pane's own reopen button says the same in words).
function ActionButton({ testId, tone, busy, onClick, children, name }: ActionButtonProps) {
  // The button goes once its action has changed the terminal's state; so does its tooltip.
  const { anchor, tooltip } = useTooltip(name);
  return (
    <>
      <button
        type="button"
        data-testid={testId}
        disabled={busy}
        {...anchor}
        onClick={onClick}
        aria-label={name}
        className={`flex h-8 shrink-0 items-center gap-1.5 whitespace-nowrap rounded-lg px-3 text-xs disabled:opacity-50 ${tone}`}
      >
        {children}
      </button>
      {tooltip}
    </>
  );
}

export interface TerminalLifecycleActionsProps {
  actions: HeaderActions;
  busy: boolean;
  onArchive: () => void;
  onDiscard: () => void;
  onStartNew: () => void;
  onReopen: () => void;
}

/** The header's buttons for what the terminal's state allows: archive, recover, or resume. */
export function TerminalLifecycleActions({
  actions,
  busy,
  onArchive,
  onDiscard,
  onStartNew,
  onReopen,
}: TerminalLifecycleActionsProps) {
  switch (actions.kind) {
    case 'archive':
      return (
        <ActionButton testId="terminal-archive" tone={PLAIN} busy={busy} onClick={onArchive}>
          <Archive size={14} aria-hidden /> Archive
        </ActionButton>
      );
    case 'discard':
      return (
        <ActionButton testId="terminal-discard" tone={ATTENTION} busy={busy} onClick={onDiscard}>
          Discard & start new
        </ActionButton>
      );
    case 'stop-process':
      return (
        <ActionButton testId="terminal-stop-process" tone={ATTENTION} busy={busy} onClick={onArchive}>
          <Archive size={14} aria-hidden /> Stop process
        </ActionButton>
      );
    case 'legacy':
      return (
        <span data-testid="terminal-legacy" className="text-xs text-terminal-hint">
          Legacy terminal
        </span>
      );
    default:
      return (
        <>
          {actions.startNew && (
            <ActionButton testId="terminal-start-new" tone={PLAIN} busy={busy} onClick={onStartNew} name="Start new">
              <SquarePlus size={14} aria-hidden className={NARROW_ONLY} />
              <span className={NARROW_HIDDEN}>Start new</span>
            </ActionButton>
          )}
          <ActionButton
            testId="terminal-reopen"
            tone={GRADIENT}
            busy={busy}
            onClick={onReopen}
            name={actions.reopenLabel}
          >
            <RotateCw size={14} aria-hidden className={busy ? 'animate-spin' : undefined} />
            <span className={NARROW_HIDDEN}>{actions.reopenLabel}</span>
          </ActionButton>
        </>
      );
  }
}

/** The terminal's title over its status and folder. */
export function TerminalHeading({ terminal }: { terminal: TerminalSummary }) {
  // The status shares the second line with the folder, so the title keeps the width of the row.
  return (
    <div className="min-w-0 flex-1">
      <p data-testid="terminal-title" className="truncate text-sm font-semibold">
        {terminal.title}
      </p>
      <p className="flex min-w-0 items-center gap-1.5 text-[11px] leading-4">
        <span data-testid="terminal-status" className="flex min-w-0 items-center gap-1.5 text-terminal-accent-text">
          <span
            aria-hidden
            className={`h-2 w-2 shrink-0 rounded-full ${terminal.status === 'running' ? 'bg-terminal-running' : 'bg-terminal-dim'}`}
          />
          <span className="min-w-0 truncate">{terminalStatusLabel(terminal)}</span>
        </span>
        {/* The folder takes only the room the status leaves, and goes first when there is none. */}
        <span data-testid="terminal-folder" className="min-w-0 flex-1 basis-0 truncate font-mono text-terminal-hint">
          · {terminal.cwd}
        </span>
      </p>
    </div>
  );
}

/** Claude Code started in the Home folder asks for trust every time; this offers a project folder instead. */
export function ClaudeHomeWarning({ onNew }: { onNew: () => void }) {
  return (
    <div
      data-testid="claude-home-warning"
      className="flex items-center gap-2 bg-terminal-attention-fill px-3 py-2 text-xs text-terminal-attention"
    >
      <AlertTriangle size={14} aria-hidden />
      <span className="flex-1">
        Claude Code never remembers trust for your Home folder. Use a project subfolder to approve it once.
      </span>
      <button type="button" onClick={onNew} className="rounded-md border border-terminal-attention/40 px-2 py-1">
        New in project folder
      </button>
    </div>
  );
}
