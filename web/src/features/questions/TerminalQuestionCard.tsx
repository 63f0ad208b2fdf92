import { AlertCircle, ArrowUpRight, Check } from 'lucide-react';
import type { ProviderDecision } from '../../lib/terminalTypes';
import type { TerminalsController } from '../terminals/controllerTypes';
import { GradientButton } from '../terminals/views/GradientButton';
import { ProviderIcon } from '../workspaces/page/ProviderIcon';
import { ElicitationForm } from './ElicitationForm';
import { providerLabel } from './providerLabel';
import { ReplyForm } from './ReplyForm';
import type { ProviderQuestion } from './types';
import { useCardAction } from './useCardAction';

export interface TerminalQuestionCardProps {
  question: ProviderQuestion;
  terminalTitle: string;
  controller: Pick<TerminalsController, 'answerQuestion' | 'replyToQuestion' | 'dismissQuestion'>;
  onOpenTerminal: () => void;
  compact?: boolean;
}

function StatusBadge({ question }: { question: ProviderQuestion }) {
  if (question.status !== 'pending') {
    return (
      <span data-testid="question-status" className="inline-flex items-center gap-1 text-xs text-status-ok">
        <Check className="h-3.5 w-3.5" aria-hidden />
        {question.status === 'answered' ? 'Answered' : 'Dismissed'}
      </span>
    );
  }
  if (!question.blocking) return null;
  return (
    <span data-testid="question-status" className="inline-flex items-center gap-1 text-xs text-status-attention">
      <AlertCircle className="h-3.5 w-3.5" aria-hidden /> Waiting
    </span>
  );
}

export function TerminalQuestionCard({
  question,
  terminalTitle,
  controller,
  onOpenTerminal,
  compact = false,
}: TerminalQuestionCardProps) {
  const { busy, error, setError, run } = useCardAction();
  const pending = question.status === 'pending';
  // A question the agent is held on takes only its own answer controls: a free reply would never reach it.
  const structured = question.structuredAnswer || question.blocking;
  const answer = (decision: ProviderDecision, label: string) =>
    void run(() => controller.answerQuestion(question.id, decision, label));

  let controls = null;
  if (!pending) {
    if (question.answer !== undefined && question.answer !== '') {
      controls = (
        <p
          data-testid="question-answer"
          // The handled card is faded as a whole: its answer needs brighter text to stay readable.
          className="text-xs text-foreground/80"
        >{`Your answer: ${question.answer}`}</p>
      );
    }
  } else if (question.kind === 'permission' && structured) {
    controls = <PermissionButtons busy={busy} answer={answer} onOpenTerminal={onOpenTerminal} />;
  } else if (question.kind === 'elicitation' && structured) {
    controls = <ElicitationForm schema={question.requestedSchema} busy={busy} answer={answer} fail={setError} />;
  } else {
    controls = (
      <ReplyForm
        placeholder={
          question.kind === 'elicitation' ? 'Answer in the terminal…' : `Reply to ${providerLabel(question.provider)}…`
        }
        busy={busy}
        reply={(text) => void run(() => controller.replyToQuestion(question.id, text))}
        {...(question.blocking ? {} : { dismiss: () => void run(() => controller.dismissQuestion(question.id)) })}
      />
    );
  }

  return (
    <article
      data-testid={`terminal-question-${question.eventId}`}
      data-status={question.status}
      className={`flex gap-3 rounded-xl border bg-terminal-raised ${compact ? 'p-3' : 'p-4'} ${pending ? 'border-line' : 'border-line-faint opacity-70'}`}
    >
      <ProviderIcon provider={question.provider} size="md" />
      <div className="flex min-w-0 flex-1 flex-col gap-2">
        <header className="flex items-start gap-2">
          <div className="min-w-0 flex-1">
            <h3 className="font-sans text-sm font-semibold">{question.title}</h3>
            <button
              type="button"
              data-testid="question-terminal"
              onClick={onOpenTerminal}
              className="inline-flex items-center gap-1 text-xs text-terminal-icon hover:underline"
            >
              {terminalTitle}
              <ArrowUpRight className="h-3 w-3" aria-hidden />
            </button>
          </div>
          <StatusBadge question={question} />
        </header>
        {question.body !== '' && <p className="whitespace-pre-wrap text-sm text-foreground/90">{question.body}</p>}
        {question.command !== undefined && (
          <pre
            data-testid="question-command"
            className="overflow-x-auto rounded-md bg-terminal-field-deep px-2.5 py-2 font-mono text-xs text-terminal-accent-text-strong"
          >
            <code>{question.command}</code>
          </pre>
        )}
        {controls}
        {error !== null && (
          <p role="alert" data-testid="question-error" className="text-xs text-terminal-error-text-strong">
            {error}
          </p>
        )}
      </div>
    </article>
  );
}

/** A held permission request: allow it once, deny it, or look at the terminal first. */
function PermissionButtons({
  busy,
  answer,
  onOpenTerminal,
}: {
  busy: boolean;
  answer: (decision: ProviderDecision, label: string) => void;
  onOpenTerminal: () => void;
}) {
  return (
    <div className="flex flex-wrap gap-2">
      <GradientButton disabled={busy} onClick={() => answer({ action: 'allow' }, 'Allowed')}>
        Allow once
      </GradientButton>
      <button
        type="button"
        disabled={busy}
        onClick={() => answer({ action: 'deny', message: 'Denied in Zentravo' }, 'Denied')}
        className="h-8 rounded-lg border border-line px-3 text-xs hover:bg-secondary-hover disabled:opacity-50"
      >
        Deny
      </button>
      <button
        type="button"
        onClick={onOpenTerminal}
        className="h-8 rounded-lg px-3 text-xs text-muted-foreground hover:bg-secondary-hover hover:text-foreground"
      >
        Inspect terminal
      </button>
    </div>
  );
}
