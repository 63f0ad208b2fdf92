import { Inbox, SendHorizontal, Sparkles } from 'lucide-react';
import { type KeyboardEvent, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { isSendKeyEvent } from '../../../lib/sendKey';
import type { TerminalSummary } from '../../../lib/terminalTypes';
import { providerLabel } from '../../questions/providerLabel';
import { TerminalQuestionCard } from '../../questions/TerminalQuestionCard';
import type { TerminalsController } from '../controllerTypes';
import { captainItems } from './captainItems';

export interface CaptainChatProps {
  terminal: TerminalSummary;
  controller: TerminalsController;
  onOpenTerminal: () => void;
}

const COMPOSER_MAX_HEIGHT = 112;

function Avatar() {
  return (
    <span className="flex h-7 w-7 shrink-0 items-center justify-center rounded-full bg-terminal-accent-fill/15 text-terminal-icon">
      <Sparkles size={14} aria-hidden />
    </span>
  );
}

/** The terminal's chat: the user tells the agent what to do and answers its questions here. */
export function CaptainChat({ terminal, controller, onOpenTerminal }: CaptainChatProps) {
  const [draft, setDraft] = useState('');
  const [sending, setSending] = useState(false);
  const endRef = useRef<HTMLDivElement>(null);
  const composerRef = useRef<HTMLTextAreaElement>(null);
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

  // The composer grows with its lines up to its limit, then scrolls.
  useLayoutEffect(() => {
    const composer = composerRef.current;
    if (!composer) return;
    composer.style.height = 'auto';
    composer.style.height = `${Math.min(composer.scrollHeight, COMPOSER_MAX_HEIGHT)}px`;
  }, [draft]);

  const prompt = draft.trim();
  const canSend = prompt !== '' && !sending && running;

  const send = async () => {
    if (!canSend) return;
    setSending(true);
    try {
      await controller.sendPrompt(terminal.id, prompt);
      setDraft('');
    } catch {
      // The draft stays for another try; the controller already reports what went wrong where it must.
    } finally {
      setSending(false);
    }
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (!isSendKeyEvent(event)) return;
    event.preventDefault();
    void send();
  };

  return (
    <section
      data-testid="terminal-captain"
      aria-label="Captain"
      className="flex min-w-[280px] flex-[0.8] flex-col border-r border-white/10 bg-terminal-captain-pane"
    >
      <header className="flex h-12 shrink-0 items-center gap-2 border-b border-white/10 px-3">
        <Avatar />
        <div className="min-w-0 flex-1">
          <p className="text-sm font-semibold">Captain</p>
          <p className="text-xs text-terminal-note-text">Directs this terminal</p>
        </div>
        {needsYou && (
          <span
            data-testid="captain-needs-you"
            className="flex items-center gap-1 rounded-full bg-terminal-amber-pill-background px-2 py-0.5 text-xs text-terminal-amber-text"
          >
            <Inbox size={12} aria-hidden /> Needs you
          </span>
        )}
      </header>

      <div data-testid="captain-messages" className="flex min-h-0 flex-1 flex-col gap-3 overflow-y-auto p-3">
        <div className="flex gap-2">
          <Avatar />
          <p className="max-w-[88%] rounded-lg bg-terminal-captain-bubble px-3 py-2 text-sm">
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
              className="max-w-[84%] self-end whitespace-pre-wrap rounded-lg bg-terminal-user-bubble px-3 py-2 text-sm text-white"
            >
              {item.message.text}
            </p>
          ) : (
            <div key={item.message.id} className="flex gap-2">
              <Avatar />
              <p
                data-testid="captain-message"
                data-role="captain"
                className="max-w-[88%] whitespace-pre-wrap rounded-lg bg-terminal-captain-bubble px-3 py-2 text-sm"
              >
                {item.message.text}
              </p>
            </div>
          ),
        )}
        <div ref={endRef} />
      </div>

      <footer className="shrink-0 border-t border-white/10 p-3">
        <div className="flex items-end gap-2 rounded-lg border border-white/10 bg-terminal-captain-composer p-2">
          <textarea
            ref={composerRef}
            data-testid="captain-composer"
            rows={1}
            value={draft}
            disabled={!running}
            placeholder={running ? `Tell ${label} what to do…` : 'Resume this terminal to send a prompt'}
            onChange={(event) => setDraft(event.target.value)}
            onKeyDown={onKeyDown}
            className="max-h-[112px] min-h-8 flex-1 resize-none bg-transparent text-sm outline-none disabled:opacity-60"
          />
          <button
            type="button"
            data-testid="captain-send"
            aria-label="Send to terminal"
            disabled={!canSend}
            onClick={() => void send()}
            className="gradient-primary-button flex h-8 w-8 items-center justify-center disabled:opacity-40"
          >
            <SendHorizontal size={16} aria-hidden />
          </button>
        </div>
        <p className="mt-1.5 text-[11px] text-terminal-dim-text">Enter to send · Shift+Enter for a new line</p>
      </footer>
    </section>
  );
}
