// Loaded on demand: the terminal workspace grows here, and the page pays for it only when it is opened.
import type { TerminalsController } from '../../terminals/controllerTypes';

export interface TerminalsViewProps {
  controller: TerminalsController;
  terminalId: string | undefined;
  openNewTerminal: boolean;
  onNewTerminalOpened(): void;
  onSelectTerminal(terminalId: string): void;
}

export default function TerminalsView({ controller, terminalId }: TerminalsViewProps) {
  const chosen = controller.terminals.find((terminal) => terminal.id === terminalId);
  return (
    <div data-testid="terminals-view" className="flex flex-1 items-center justify-center text-sm text-muted-foreground">
      {chosen ? chosen.title : `${controller.terminals.length} terminals`}
    </div>
  );
}
