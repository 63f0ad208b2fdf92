import { AlertTriangle, Archive, ArrowLeft, RotateCw, SquarePlus } from 'lucide-react';
import { useState } from 'react';
import type { TerminalSummary } from '../../../lib/terminalTypes';
import { providerLabel } from '../../questions/providerLabel';
import { ProviderIcon } from '../../workspaces/page/ProviderIcon';
import type { TerminalsController } from '../controllerTypes';
import { CaptainChat } from './CaptainChat';
import { confirmAction } from './confirmAction';
import { headerActions } from './surfaceRules';
import { isHomeFolder, terminalStatusLabel } from '../views/terminalViewModel';
import { TerminalSurface } from './TerminalSurface';

export interface ActiveTerminalWorkspaceProps {
  terminal: TerminalSummary;
  controller: TerminalsController;
  homeDirectory: string | null;
  onBack: () => void;
  onNew: () => void;
}

const AMBER =
  'border border-terminal-amber-text/40 bg-terminal-amber-pill-background text-terminal-amber-text hover:bg-terminal-amber-pill-hover';
const PLAIN = 'border border-white/15 text-foreground hover:bg-terminal-keys-toggle-hover';
const GRADIENT = 'gradient-primary-button';

// Hidden in a header narrower than 30rem; the element stays for its text.
const NARROW_HIDDEN = '[@container(max-width:30rem)]:hidden';
const NARROW_ONLY = 'hidden [@container(max-width:30rem)]:block';

function focusSurface() {
  document.querySelector<HTMLElement>('[data-testid="terminal-surface"]')?.focus();
}

/** The selected terminal: the Captain chat beside the live pane, under a header with its lifecycle actions. */
export function ActiveTerminalWorkspace({
  terminal,
  controller,
  homeDirectory,
  onBack,
  onNew,
}: ActiveTerminalWorkspaceProps) {
  const [busy, setBusy] = useState(false);
  const label = providerLabel(terminal.provider);
  const claudeInHome = terminal.provider === 'claude-code' && isHomeFolder(terminal.cwd, homeDirectory);
  const actions = headerActions(terminal);

  // Busy ends however the action ends: a failure shows in the controller's error, and the buttons work again.
  const run = async (action: () => Promise<void>) => {
    setBusy(true);
    try {
      await action();
    } catch {
      // Already shown by the controller.
    } finally {
      setBusy(false);
    }
  };

  const archive = async () => {
    const confirmed = await confirmAction(
      `Archiving “${terminal.title}” stops its running process. Its bounded terminal history remains available, and you can reopen it later.`,
      'Stop and archive this terminal?',
      'Stop and archive',
    );
    if (!confirmed) return;
    await run(async () => {
      await controller.archiveTerminal(terminal.id);
      onBack();
    });
  };

  const startNew = async () => {
    const confirmed = await confirmAction(
      `Start a fresh ${label} session for “${terminal.title}”? The existing terminal history remains visible, but Zentravo will not retry the saved provider session.`,
      'Start a new provider session?',
      'Start new',
    );
    if (!confirmed) return;
    await run(async () => {
      await controller.startNewTerminal(terminal.id);
    });
  };

  const discard = async () => {
    const message = claudeInHome
      ? `Zentravo cannot verify how “${terminal.title}” stopped. Discard only this stale record, then choose a project folder for the new Claude Code terminal? No process will be signaled.`
      : `Zentravo cannot verify how “${terminal.title}” stopped. Discard only this stale record and start a new agent in the same folder? No process will be signaled.`;
    if (!(await confirmAction(message, 'Discard stale terminal?', 'Discard & start new'))) return;
    const { provider, title, cwd } = terminal;
    await run(async () => {
      await controller.discardUnknownTerminal(terminal.id);
      if (claudeInHome) {
        onBack();
        onNew();
        return;
      }
      if (provider !== 'shell') await controller.createTerminal({ provider, title, cwd });
      onBack();
    });
  };

  const reopen = () =>
    run(async () => {
      await controller.reopenTerminal(terminal.id);
    });

  // Buttons keep their label on one line; a label that the pane is too narrow for is named for assistive
  // technology and the tooltip instead (the pane's own reopen button says the same in words).
  const button = (testId: string, tone: string, onClick: () => void, children: React.ReactNode, name?: string) => (
    <button
      type="button"
      data-testid={testId}
      disabled={busy}
      onClick={onClick}
      aria-label={name}
      title={name}
      className={`flex h-8 shrink-0 items-center gap-1.5 whitespace-nowrap rounded-lg px-3 text-xs disabled:opacity-50 ${tone}`}
    >
      {children}
    </button>
  );

  let group: React.ReactNode;
  switch (actions.kind) {
    case 'archive':
      group = button(
        'terminal-archive',
        PLAIN,
        () => void archive(),
        <>
          <Archive size={14} aria-hidden /> Archive
        </>,
      );
      break;
    case 'discard':
      group = button('terminal-discard', AMBER, () => void discard(), 'Discard & start new');
      break;
    case 'stop-process':
      group = button(
        'terminal-stop-process',
        AMBER,
        () => void archive(),
        <>
          <Archive size={14} aria-hidden /> Stop process
        </>,
      );
      break;
    case 'legacy':
      group = <span className="text-xs text-terminal-dim-text">Legacy terminal</span>;
      break;
    default:
      group = (
        <>
          {actions.startNew &&
            button(
              'terminal-start-new',
              PLAIN,
              () => void startNew(),
              <>
                <SquarePlus size={14} aria-hidden className={NARROW_ONLY} />
                <span className={NARROW_HIDDEN}>Start new</span>
              </>,
              'Start new',
            )}
          {button(
            'terminal-reopen',
            GRADIENT,
            () => void reopen(),
            <>
              <RotateCw size={14} aria-hidden className={busy ? 'animate-spin' : undefined} />
              <span className={NARROW_HIDDEN}>{actions.reopenLabel}</span>
            </>,
            actions.reopenLabel,
          )}
        </>
      );
  }

  return (
    <div data-testid="active-terminal-workspace" className="flex min-h-0 flex-1">
      <CaptainChat terminal={terminal} controller={controller} onOpenTerminal={focusSurface} />
      <section aria-label="Live terminal" className="flex min-w-[340px] flex-1 flex-col bg-terminal-background">
        {/* The header measures its own width, so a narrow pane drops words before the title loses room. */}
        <header className="flex h-12 shrink-0 items-center gap-2 border-b border-white/10 bg-terminal-workspace-background px-3 [container-type:inline-size]">
          <button
            type="button"
            aria-label="All terminals"
            data-testid="terminal-back"
            onClick={onBack}
            className="flex h-8 w-8 shrink-0 items-center justify-center rounded-md hover:bg-terminal-keys-toggle-hover"
          >
            <ArrowLeft size={16} aria-hidden />
          </button>
          <span className="shrink-0">
            <ProviderIcon provider={terminal.provider} size="sm" />
          </span>
          {/* The status shares the second line with the folder, so the title keeps the width of the row. */}
          <div className="min-w-0 flex-1">
            <p data-testid="terminal-title" className="truncate text-sm font-semibold">
              {terminal.title}
            </p>
            <p className="flex min-w-0 items-center gap-1.5 text-[11px] leading-4">
              <span data-testid="terminal-status" className="flex min-w-0 items-center gap-1.5 text-terminal-note-text">
                <span
                  aria-hidden
                  className={`h-2 w-2 shrink-0 rounded-full ${terminal.status === 'running' ? 'bg-terminal-running-dot' : 'bg-terminal-dim-text'}`}
                />
                <span className="min-w-0 truncate">{terminalStatusLabel(terminal)}</span>
              </span>
              {/* The folder takes only the room the status leaves, and goes first when there is none. */}
              <span className="min-w-0 flex-1 basis-0 truncate font-mono text-terminal-dim-text">· {terminal.cwd}</span>
            </p>
          </div>
          <div data-testid="terminal-actions" className="flex shrink-0 items-center gap-2">
            {group}
          </div>
        </header>
        {claudeInHome && (
          <div
            data-testid="claude-home-warning"
            className="flex items-center gap-2 bg-terminal-amber-pill-background px-3 py-2 text-xs text-terminal-amber-text"
          >
            <AlertTriangle size={14} aria-hidden />
            <span className="flex-1">
              Claude Code never remembers trust for your Home folder. Use a project subfolder to approve it once.
            </span>
            <button type="button" onClick={onNew} className="rounded-md border border-terminal-amber-text/40 px-2 py-1">
              New in project folder
            </button>
          </div>
        )}
        <TerminalSurface terminal={terminal} controller={controller} onReopen={() => void reopen()} reopening={busy} />
      </section>
    </div>
  );
}
