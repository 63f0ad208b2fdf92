import { Inbox, Sparkles } from 'lucide-react';
import { useEffect, useMemo, useRef } from 'react';
import type { TerminalSummary } from '../../../lib/terminalTypes';
import { providerLabel } from '../../questions/providerLabel';
import { TerminalQuestionCard } from '../../questions/TerminalQuestionCard';
import { useCaptainDraft } from '../captainDrafts';
import type { TerminalsController } from '../controllerTypes';
import { CaptainComposer } from './CaptainComposer';
import { captainItems } from './captainItems';

export interface CaptainChatProps {
  terminal: TerminalSummary;
  controller: TerminalsController;
  onOpenTerminal: () => void;
}

function Avatar() {
  return (
    <span className="flex h-7 w-7 shrink-0 items-center justify-center rounded-full bg-terminal-accent/15 text-terminal-icon">
      <Sparkles size={14} aria-hidden />
    </span>
  );
}

/** The chat's title, and a pill while a question of this terminal waits for the user. */
function CaptainHeader({ needsYou }: { needsYou: boolean }) {
  return (
    <header className="flex h-12 shrink-0 items-center gap-2 border-b border-line-soft px-3">
      <Avatar />
      <div className="min-w-0 flex-1">
        <p className="text-sm font-semibold">Captain</p>
        <p className="text-xs text-terminal-accent-text">Directs this terminal</p>
      </div>
      {needsYou && (
        <span
          data-testid="captain-needs-you"
          className="flex items-center gap-1 rounded-full bg-terminal-attention-fill px-2 py-0.5 text-xs text-terminal-attention"
        >
          <Inbox size={12} aria-hidden /> Needs you
        </span>
      )}
    </header>
  );
}

/** The terminal's chat: the user tells the agent what to do and answers its questions here. */
export function CaptainChat({ terminal, controller, onOpenTerminal }: CaptainChatProps) {
  const drafts = controller.captainDrafts;
  const { text: draft, sending } = useCaptainDraft(drafts, terminal.id);
  const endRef = useRef<HTMLDivElement>(null);
  const running = terminal.status === 'running';
  const label = providerLabel(terminal.provider);

  const items = useMemo(
    () => captainItems(terminal.id, controller.messages, controller.questions),
    [terminal.id, controller.messages, controller.questions],
  );
  const needsYou = controller.questions.some((q) => q.terminalId === terminal.id && q.status === 'pending');

  useEffect(() => {
    endRef.current?.scrollIntoView?.({ behavior: 'smooth', block: 'end' });
  }, [items.length]);

  const prompt = draft.trim();
  const canSend = prompt !== '' && !sending && running;

  const send = () => {
    if (!canSend) return;
    drafts
      .send(terminal.id, (text) => controller.sendPrompt(terminal.id, text))
      .catch(() => {
        // The draft stays for another try; the controller already reports what went wrong where it must.
      });
  };

  return (
    <section
      data-testid="terminal-captain"
      aria-label="Captain"
      data-region="captain"
      className="flex min-w-[280px] flex-[0.8] flex-col border-r border-line-soft bg-terminal-pane"
    >
      <CaptainHeader needsYou={needsYou} />

      <div data-testid="captain-messages" className="flex min-h-0 flex-1 flex-col gap-3 overflow-y-auto p-3">
        <div className="flex gap-2">
          <Avatar />
          <p className="max-w-[88%] rounded-lg bg-terminal-bubble px-3 py-2 text-sm">
            This is a fresh captain channel for <strong>{terminal.title}</strong>. Tell me the outcome you want; I’ll
            prompt {label} and surface anything that needs you.
          </p>
        </div>
        {items.map((item) =>
          item.kind === 'question' ? (
            <TerminalQuestionCard
              key={item.question.id}
              question={item.question}
              terminalTitle={terminal.title}
              controller={controller}
              onOpenTerminal={onOpenTerminal}
              compact
            />
          ) : item.message.role === 'user' ? (
            <p
              key={item.message.id}
              data-testid="captain-message"
              data-role="user"
              className="max-w-[84%] self-end whitespace-pre-wrap rounded-lg bg-terminal-user-bubble px-3 py-2 text-sm text-foreground"
            >
              {item.message.text}
            </p>
          ) : (
            <div key={item.message.id} className="flex gap-2">
              <Avatar />
              <p
                data-testid="captain-message"
                data-role="captain"
                className="max-w-[88%] whitespace-pre-wrap rounded-lg bg-terminal-bubble px-3 py-2 text-sm"
              >
                {item.message.text}
              </p>
            </div>
          ),
        )}
        <div ref={endRef} />
      </div>

      <CaptainComposer
        draft={draft}
        onDraftChange={(text) => drafts.setText(terminal.id, text)}
        running={running}
        canSend={canSend}
        onSend={send}
        label={label}
      />
    </section>
  );
}
