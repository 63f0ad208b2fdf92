// Loaded on demand: the page pays for the question inbox only when it is opened.
import type { TerminalsController } from '../../terminals/controllerTypes';
import { TerminalInbox } from '../../questions/TerminalInbox';

export interface InboxViewProps {
  controller: TerminalsController;
  onOpenTerminal: (terminalId: string) => void;
}

export default function InboxView({ controller, onOpenTerminal }: InboxViewProps) {
  return (
    <div data-testid="inbox-view" className="flex min-h-0 flex-1 flex-col">
      <TerminalInbox controller={controller} onOpenTerminal={onOpenTerminal} />
    </div>
  );
}
