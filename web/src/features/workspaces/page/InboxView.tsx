// Loaded on demand: the question inbox grows here.
import type { TerminalsController } from '../../terminals/controllerTypes';

export interface InboxViewProps {
  controller: TerminalsController;
  onOpenTerminal(terminalId: string): void;
}

export default function InboxView({ controller }: InboxViewProps) {
  return (
    <div data-testid="inbox-view" className="flex flex-1 items-center justify-center text-sm text-muted-foreground">
      {controller.pendingCount} waiting
    </div>
  );
}
