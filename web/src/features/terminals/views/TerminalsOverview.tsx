import { Plus, SquareTerminal } from 'lucide-react';
import { useState } from 'react';
import { RuledSection } from '../../../components/RuledSection';
import type { TerminalsController } from '../controllerTypes';
import { GradientButton } from './GradientButton';
import { TerminalCard } from './TerminalCard';

export interface TerminalsOverviewProps {
  controller: TerminalsController;
  select: (terminalId: string) => void;
  openNew: () => void;
}

export function TerminalsOverview({ controller, select, openNew }: TerminalsOverviewProps) {
  // Several cards may resume at once; each is busy only until its own answer, success or failure.
  const [resuming, setResuming] = useState<ReadonlySet<string>>(new Set());

  if (!controller.isLoading && controller.terminals.length === 0) {
    return (
      <div
        data-testid="terminals-empty"
        className="flex flex-1 flex-col items-center justify-center gap-3 px-6 text-center"
      >
        <span className="flex h-12 w-12 items-center justify-center rounded-xl bg-well">
          <SquareTerminal className="h-6 w-6 text-terminal-icon" aria-hidden />
        </span>
        <h2 className="text-xl font-semibold">Give your first terminal a job</h2>
        <p className="max-w-md text-sm text-muted-foreground">
          Choose a supported terminal agent. Zentravo stays captain and brings questions back to you.
        </p>
        <GradientButton onClick={openNew}>
          <Plus className="h-4 w-4" aria-hidden /> New terminal
        </GradientButton>
      </div>
    );
  }

  const pending = (terminalId: string) =>
    controller.questions.filter((question) => question.terminalId === terminalId && question.status === 'pending')
      .length;
  const resume = async (terminalId: string) => {
    setResuming((current) => new Set(current).add(terminalId));
    try {
      const terminal = await controller.reopenTerminal(terminalId);
      select(terminal.id);
    } catch {
      // The controller's toast already shows why.
    } finally {
      setResuming((current) => {
        const next = new Set(current);
        next.delete(terminalId);
        return next;
      });
    }
  };
  const card = (terminal: TerminalsController['terminals'][number]) => (
    <TerminalCard
      key={terminal.id}
      terminal={terminal}
      pendingCount={pending(terminal.id)}
      open={() => select(terminal.id)}
      resume={() => void resume(terminal.id)}
      resuming={resuming.has(terminal.id)}
    />
  );
  const active = controller.terminals.filter((terminal) => terminal.status !== 'archived');
  const archived = controller.terminals.filter((terminal) => terminal.status === 'archived');

  return (
    <div data-testid="terminals-overview" className="flex-1 overflow-y-auto px-6 py-8">
      <div className="mx-auto flex w-full max-w-[920px] flex-col gap-3">
        <p className="text-[11px] font-semibold uppercase tracking-wider text-muted-foreground">On this machine</p>
        <h2 className="text-2xl font-semibold">Terminal work</h2>
        <p className="mb-3 text-sm text-muted-foreground">
          Open a job to direct it from Captain or take over the live terminal.
        </p>
        {controller.isLoading && (
          <div data-testid="terminals-loading" aria-busy className="flex flex-col gap-3">
            <div className="h-[66px] animate-pulse rounded-xl bg-skeleton" />
            <div className="h-[66px] animate-pulse rounded-xl bg-skeleton" />
          </div>
        )}
        {active.map(card)}
        {archived.length > 0 && (
          <RuledSection testId="terminals-archived" title="Archived">
            {archived.map(card)}
          </RuledSection>
        )}
      </div>
    </div>
  );
}
