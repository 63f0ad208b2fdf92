import { lazy, Suspense, useEffect, useEffectEvent, useState } from 'react';
import { Spinner } from '../../../components/Spinner';
import type { TerminalSummary } from '../../../lib/terminalTypes';
import type { TerminalsController } from '../controllerTypes';
import { NewTerminalDialog } from './NewTerminalDialog';
import { TerminalSetupDialog } from './TerminalSetupDialog';
import { TerminalsHeader, TerminalsToast, TerminalsUnavailable } from './TerminalsChrome';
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
  const toastText =
    controller.error !== null && !newOpen && !setupOpen && controller.error !== shownInDialog ? controller.error : null;

  const created = (terminal: TerminalSummary) => {
    setNewOpen(false);
    setSetupOpen(false);
    onSelectTerminal(terminal.id);
  };

  return (
    <div
      data-testid="terminal-workspace"
      aria-busy={controller.isLoading}
      className="relative flex min-h-0 flex-1 flex-col bg-terminal-ground font-sans text-foreground"
    >
      <TerminalsHeader
        selectedTitle={selected?.title}
        onShowAll={() => onSelectTerminal(undefined)}
        onSettings={() => setSetupOpen(true)}
        onNew={() => setNewOpen(true)}
      />
      {!controller.available ? (
        <TerminalsUnavailable />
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
      <TerminalsToast text={toastText} />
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
