import { CheckCircle2, Inbox } from 'lucide-react';
import { RuledSection } from '../../components/RuledSection';
import type { TerminalsController } from '../terminals/controllerTypes';
import { TerminalQuestionCard } from './TerminalQuestionCard';
import type { ProviderQuestion } from './types';

export interface TerminalInboxProps {
  controller: TerminalsController;
  onOpenTerminal: (terminalId: string) => void;
}

export function pendingPill(count: number): string {
  return `${count} need${count === 1 ? 's' : ''} you`;
}

/** Every question of the workspace's terminals: what still waits first, then what was handled. */
export function TerminalInbox({ controller, onOpenTerminal }: TerminalInboxProps) {
  const pending = controller.questions.filter((question) => question.status === 'pending');
  const handled = controller.questions.filter((question) => question.status !== 'pending');
  const card = (question: ProviderQuestion) => (
    <TerminalQuestionCard
      key={question.id}
      question={question}
      terminalTitle={controller.terminals.find((terminal) => terminal.id === question.terminalId)?.title || 'Terminal'}
      controller={controller}
      onOpenTerminal={() => onOpenTerminal(question.terminalId)}
    />
  );

  return (
    <div data-testid="terminal-inbox" className="flex-1 overflow-y-auto bg-terminal-ground px-6 py-8">
      <div className="mx-auto flex w-full max-w-[760px] flex-col gap-4">
        <header className="flex items-start gap-3">
          <div className="min-w-0 flex-1">
            <h2 className="flex items-center gap-2 font-sans text-xl font-semibold">
              <Inbox className="h-5 w-5 text-terminal-icon" aria-hidden />
              Inbox
            </h2>
            <p className="mt-1 text-sm text-muted-foreground">
              Questions and approvals from terminal agents appear here automatically.
            </p>
          </div>
          {pending.length > 0 && (
            <span
              data-testid="inbox-pending-pill"
              className="rounded-full bg-terminal-accent/15 px-2.5 py-1 text-xs font-medium text-terminal-accent-text"
            >
              {pendingPill(pending.length)}
            </span>
          )}
        </header>
        {pending.length === 0 ? (
          <div
            data-testid="inbox-empty"
            className="flex flex-col items-center gap-2 rounded-xl border border-dashed border-line-strong px-6 py-10 text-center"
          >
            <CheckCircle2 className="h-6 w-6 text-status-ok" aria-hidden />
            <p className="font-medium">Nothing needs you</p>
            <p className="text-sm text-muted-foreground">Captain will bring the next terminal question here.</p>
          </div>
        ) : (
          <div data-testid="inbox-pending" className="flex flex-col gap-3">
            {pending.map(card)}
          </div>
        )}
        {handled.length > 0 && (
          <RuledSection testId="inbox-handled" title="Handled">
            {handled.map(card)}
          </RuledSection>
        )}
      </div>
    </div>
  );
}
