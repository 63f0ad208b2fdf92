import { ChevronRight, Plus, Settings, SquareTerminal } from 'lucide-react';
import { lazy, Suspense, useEffect, useEffectEvent, useState } from 'react';
import { createPortal } from 'react-dom';
import { useCornerSlot } from '../../../components/cornerSlot';
import { Spinner } from '../../../components/Spinner';
import type { TerminalSummary } from '../../../lib/terminalTypes';
import type { TerminalsController } from '../controllerTypes';
import { GradientButton } from './GradientButton';
import { NewTerminalDialog } from './NewTerminalDialog';
import { TerminalSetupDialog } from './TerminalSetupDialog';
import { TerminalsOverview } from './TerminalsOverview';
import { suggestedWorkingFolder } from './terminalViewModel';
import { useHomeDirectory } from './useHomeDirectory';

// The terminal emulator is large and only a chosen terminal needs it, so it loads when one is first opened.
const ActiveTerminalWorkspace = lazy(() =>
  import('../surface/ActiveTerminalWorkspace').then((module) => ({ default: module.ActiveTerminalWorkspace })),
);

export interface TerminalWorkspaceProps {
  controller: TerminalsController;
  selectedTerminalId: string | undefined;
  openNewTerminal?: boolean;
  onNewTerminalOpened: () => void;
  onSelectTerminal: (terminalId: string | undefined) => void;
}

/** The terminals view of a workspace: the overview, one chosen terminal, and the dialogs that add terminals. */
export function TerminalWorkspace({
  controller,
  selectedTerminalId,
  openNewTerminal = false,
  onNewTerminalOpened,
  onSelectTerminal,
}: TerminalWorkspaceProps) {
  const home = useHomeDirectory();
  const [newOpen, setNewOpen] = useState(false);
  const [setupOpen, setSetupOpen] = useState(false);
  const selected =
    selectedTerminalId === undefined
      ? undefined
      : controller.terminals.find((terminal) => terminal.id === selectedTerminalId);

  const [openRequested, setOpenRequested] = useState(false);
  if (openNewTerminal !== openRequested) {
    setOpenRequested(openNewTerminal);
    if (openNewTerminal) setNewOpen(true);
  }
  const opened = useEffectEvent(onNewTerminalOpened);
  useEffect(() => {
    if (openNewTerminal) opened();
  }, [openNewTerminal]);

  // A dialog shows its own failures; the controller's toast of the same failure, behind the dialog or after
  // it closes, would be a second copy. A failure the dialog did not show still reaches the toast.
  const [shownInDialog, setShownInDialog] = useState<string | null>(null);
  const [lastError, setLastError] = useState(controller.error);
  if (controller.error !== lastError) {
    setLastError(controller.error);
    if (controller.error === null) setShownInDialog(null);
  }
  const corner = useCornerSlot();
  const toastText =
    controller.error !== null && !newOpen && !setupOpen && controller.error !== shownInDialog ? controller.error : null;
  const toast = toastText !== null && (
    <p
      role="alert"
      data-testid="terminals-toast"
      className={`max-w-sm rounded-lg border border-terminal-error-border/30 bg-terminal-error-toast-background px-3 py-2 text-sm text-terminal-toast-error-text shadow-lg ${
        corner ? 'pointer-events-auto [overflow-wrap:anywhere]' : 'absolute bottom-4 right-4 z-50'
      }`}
    >
      {toastText}
    </p>
  );

  const created = (terminal: TerminalSummary) => {
    setNewOpen(false);
    setSetupOpen(false);
    onSelectTerminal(terminal.id);
  };

  return (
    <div
      data-testid="terminal-workspace"
      aria-busy={controller.isLoading}
      className="relative flex min-h-0 flex-1 flex-col bg-terminal-workspace-background font-sans text-foreground"
    >
      <header className="flex h-12 shrink-0 items-center gap-2 border-b border-white/[0.08] bg-terminal-header px-4 text-sm">
        <SquareTerminal className="h-4 w-4 text-muted-foreground" aria-hidden />
        <button
          type="button"
          data-testid="terminals-crumb"
          onClick={() => onSelectTerminal(undefined)}
          className={`font-medium hover:text-foreground ${selected ? 'text-muted-foreground' : 'text-foreground'}`}
        >
          Terminals
        </button>
        {selected && (
          <>
            <ChevronRight className="h-4 w-4 text-muted-foreground" aria-hidden />
            <span data-testid="terminals-crumb-title" className="truncate font-medium">
              {selected.title}
            </span>
          </>
        )}
        <span className="flex-1" />
        <button
          type="button"
          data-testid="terminal-settings"
          aria-label="Configure terminal providers"
          title="Configure terminal providers"
          onClick={() => setSetupOpen(true)}
          className="rounded-md p-1.5 text-muted-foreground hover:bg-secondary-hover hover:text-foreground"
        >
          <Settings className="h-4 w-4" aria-hidden />
        </button>
        <GradientButton data-testid="new-terminal" onClick={() => setNewOpen(true)}>
          <Plus className="h-4 w-4" aria-hidden />
          New terminal
        </GradientButton>
      </header>
      {!controller.available ? (
        <div className="flex flex-1 items-center justify-center px-6">
          <div
            data-testid="terminals-unavailable"
            className="flex max-w-sm flex-col items-center gap-3 rounded-xl border border-white/[0.08] bg-terminal-card p-6 text-center"
          >
            <SquareTerminal className="h-6 w-6 text-terminal-icon" aria-hidden />
            <h2 className="text-base font-semibold">Terminals run in the desktop app</h2>
            <p className="text-sm text-muted-foreground">
              Open this workspace in Zentravo Desktop to create and control terminals on your machine.
            </p>
          </div>
        </div>
      ) : selected ? (
        <Suspense
          fallback={
            <div role="status" className="flex flex-1 items-center justify-center">
              <Spinner className="h-6 w-6 text-accent" />
            </div>
          }
        >
          <ActiveTerminalWorkspace
            key={selected.id}
            terminal={selected}
            controller={controller}
            homeDirectory={home}
            onBack={() => onSelectTerminal(undefined)}
            onNew={() => setNewOpen(true)}
          />
        </Suspense>
      ) : (
        <TerminalsOverview controller={controller} select={onSelectTerminal} openNew={() => setNewOpen(true)} />
      )}
      {toast && (corner ? createPortal(toast, corner) : toast)}
      {newOpen && (
        <NewTerminalDialog
          controller={controller}
          homeDirectory={home}
          initialFolder={suggestedWorkingFolder(controller.terminals, home)}
          close={() => setNewOpen(false)}
          created={created}
          failed={setShownInDialog}
        />
      )}
      {setupOpen && (
        <TerminalSetupDialog
          controller={controller}
          close={() => setSetupOpen(false)}
          created={created}
          failed={setShownInDialog}
        />
      )}
    </div>
  );
}
