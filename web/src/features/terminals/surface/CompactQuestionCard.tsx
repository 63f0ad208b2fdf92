import { AlertCircle, ArrowUpRight, Check, X } from 'lucide-react';
import { type FormEvent, useState } from 'react';
import { providerLabel } from '../../questions/providerLabel';
import type { ProviderDecision, ProviderQuestion, TerminalsController } from '../controllerTypes';

export interface CompactQuestionCardProps {
  question: ProviderQuestion;
  terminalTitle: string;
  controller: Pick<TerminalsController, 'answerQuestion' | 'replyToQuestion' | 'dismissQuestion'>;
  onOpenTerminal: () => void;
}

const ALLOW: ProviderDecision = { action: 'allow' };
const DENY: ProviderDecision = { action: 'deny', message: 'Denied in Zentravo' };

/** An agent's question inside the Captain chat, answerable without leaving the terminal. */
export function CompactQuestionCard({ question, terminalTitle, controller, onOpenTerminal }: CompactQuestionCardProps) {
  const [reply, setReply] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const pending = question.status === 'pending';

  const run = async (operation: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await operation();
    } catch (reason) {
      setError(reason instanceof Error ? reason.message : String(reason));
    } finally {
      setBusy(false);
    }
  };

  const sendReply = (event: FormEvent) => {
    event.preventDefault();
    if (busy || reply.trim() === '') return;
    void run(async () => {
      await controller.replyToQuestion(question.id, reply);
      setReply('');
    });
  };

  let controls = null;
  if (!pending) {
    controls = question.answer ? <p className="text-xs text-[#B8C2FF]">Your answer: {question.answer}</p> : null;
  } else if (question.kind === 'permission' && question.structuredAnswer) {
    controls = (
      <div className="flex flex-wrap gap-2">
        <button
          type="button"
          disabled={busy}
          onClick={() => void run(() => controller.answerQuestion(question.id, ALLOW, 'Allowed'))}
          className="rounded-md bg-primary-gradient px-3 py-1 text-xs text-primary-foreground disabled:opacity-50"
        >
          Allow once
        </button>
        <button
          type="button"
          disabled={busy}
          onClick={() => void run(() => controller.answerQuestion(question.id, DENY, 'Denied'))}
          className="rounded-md border border-white/15 px-3 py-1 text-xs disabled:opacity-50"
        >
          Deny
        </button>
        <button type="button" onClick={onOpenTerminal} className="rounded-md px-3 py-1 text-xs text-[#AAB7FF]">
          Inspect terminal
        </button>
      </div>
    );
  } else {
    controls = (
      <form onSubmit={sendReply} className="flex gap-2">
        <input
          value={reply}
          onChange={(event) => setReply(event.target.value)}
          placeholder={question.kind === 'elicitation' ? 'Answer in the terminal…' : `Reply to ${providerLabel(question.provider)}…`}
          className="min-w-0 flex-1 rounded-md border border-white/10 bg-[#14161C] px-2 py-1 text-xs outline-none focus:border-[#778DFF]"
        />
        <button
          type="submit"
          disabled={busy || reply.trim() === ''}
          className="rounded-md bg-primary-gradient px-3 py-1 text-xs text-primary-foreground disabled:opacity-50"
        >
          Send
        </button>
        {!question.blocking && (
          <button
            type="button"
            aria-label="Dismiss question"
            title="Dismiss"
            disabled={busy}
            onClick={() => void run(() => controller.dismissQuestion(question.id))}
            className="rounded-md px-1.5 text-[#B8C2FF]"
          >
            <X size={14} aria-hidden />
          </button>
        )}
      </form>
    );
  }

  return (
    <article
      data-testid="terminal-question-card"
      data-status={question.status}
      className={`flex flex-col gap-2 rounded-lg border bg-[#1C1F28] p-3 text-sm ${
        pending ? 'border-white/10' : 'border-white/5 opacity-70'
      }`}
    >
      <header className="flex items-start gap-2">
        <div className="min-w-0 flex-1">
          <p className="font-medium">{question.title}</p>
          <button type="button" onClick={onOpenTerminal} className="flex items-center gap-1 text-xs text-[#AAB7FF] hover:underline">
            {terminalTitle}
            <ArrowUpRight size={12} aria-hidden />
          </button>
        </div>
        {!pending ? (
          <span className="flex items-center gap-1 text-xs text-[#7AD9A7]">
            <Check size={12} aria-hidden />
            {question.status === 'answered' ? 'Answered' : 'Dismissed'}
          </span>
        ) : question.blocking ? (
          <span className="flex items-center gap-1 text-xs text-[#EBCB79]">
            <AlertCircle size={12} aria-hidden /> Waiting
          </span>
        ) : null}
      </header>
      {question.body && <p className="whitespace-pre-wrap text-xs text-[#D8DAE2]">{question.body}</p>}
      {question.command && (
        <pre className="overflow-x-auto rounded bg-[#14161C] p-2 font-mono text-xs text-[#C8D0FF]">{question.command}</pre>
      )}
      {controls}
      {error !== null && <p className="text-xs text-[#FD7373]">{error}</p>}
    </article>
  );
}
