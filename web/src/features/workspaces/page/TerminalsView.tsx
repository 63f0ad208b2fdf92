// Loaded on demand: the page pays for the terminal workspace only when it is opened.
import type { TerminalsController } from '../../terminals/controllerTypes';
import { TerminalWorkspace } from '../../terminals/views/TerminalWorkspace';

export interface TerminalsViewProps {
  controller: TerminalsController;
  terminalId: string | undefined;
  openNewTerminal: boolean;
  onNewTerminalOpened: () => void;
  /** No id returns to the overview. */
  onSelectTerminal: (terminalId: string | undefined) => void;
}

export default function TerminalsView({
  controller,
  terminalId,
  openNewTerminal,
  onNewTerminalOpened,
  onSelectTerminal,
}: TerminalsViewProps) {
  return (
    <div data-testid="terminals-view" className="flex min-h-0 flex-1 flex-col">
      <TerminalWorkspace
        controller={controller}
        selectedTerminalId={terminalId}
        openNewTerminal={openNewTerminal}
        onNewTerminalOpened={onNewTerminalOpened}
        onSelectTerminal={onSelectTerminal}
      />
    </div>
  );
}
