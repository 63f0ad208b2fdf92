import { ArrowLeft } from 'lucide-react';
import { useState } from 'react';
import { useTooltip } from '../../../components/Tooltip';
import type { TerminalSummary } from '../../../lib/terminalTypes';
import { providerLabel } from '../../questions/providerLabel';
import { ProviderIcon } from '../../workspaces/page/ProviderIcon';
import type { TerminalsController } from '../controllerTypes';
import { ClaudeHomeWarning, TerminalHeading, TerminalLifecycleActions } from './ActiveTerminalParts';
import { CaptainChat } from './CaptainChat';
import { confirmAction } from './confirmAction';
import { headerActions } from './surfaceRules';
import { isHomeFolder } from '../views/terminalViewModel';
import { TerminalSurface } from './TerminalSurface';

export interface ActiveTerminalWorkspaceProps {
  terminal: TerminalSummary;
  controller: TerminalsController;
  homeDirectory: string | null;
  onBack: () => void;
  onNew: () => void;
}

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
  const backTip = useTooltip('All terminals');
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
      { destructive: true },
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
      { destructive: true },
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
    if (!(await confirmAction(message, 'Discard stale terminal?', 'Discard & start new', { destructive: true })))
      return;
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

  return (
    <div data-testid="active-terminal-workspace" className="flex min-h-0 flex-1">
      <CaptainChat terminal={terminal} controller={controller} onOpenTerminal={focusSurface} />
      <section
        aria-label="Live terminal"
        data-region="terminal"
        className="flex min-w-[340px] flex-1 flex-col bg-terminal-canvas"
      >
        {/* The header measures its own width, so a narrow pane drops words before the title loses room. */}
        <header className="flex h-12 shrink-0 items-center gap-2 border-b border-line-soft bg-terminal-ground px-3 [container-type:inline-size]">
          <button
            type="button"
            aria-label="All terminals"
            data-testid="terminal-back"
            {...backTip.anchor}
            onClick={onBack}
            className="flex h-8 w-8 shrink-0 items-center justify-center rounded-md hover:bg-terminal-control-hover"
          >
            <ArrowLeft size={16} aria-hidden />
          </button>
          {backTip.tooltip}
          <span className="shrink-0">
            <ProviderIcon provider={terminal.provider} size="sm" />
          </span>
          <TerminalHeading terminal={terminal} />
          <div data-testid="terminal-actions" className="flex shrink-0 items-center gap-2">
            <TerminalLifecycleActions
              actions={actions}
              busy={busy}
              onArchive={() => void archive()}
              onDiscard={() => void discard()}
              onStartNew={() => void startNew()}
              onReopen={() => void reopen()}
            />
          </div>
        </header>
        {claudeInHome && <ClaudeHomeWarning onNew={onNew} />}
        <TerminalSurface terminal={terminal} controller={controller} onReopen={() => void reopen()} reopening={busy} />
      </section>
    </div>
  );
}
