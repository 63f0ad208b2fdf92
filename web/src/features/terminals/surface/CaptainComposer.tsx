import { SendHorizontal } from 'lucide-react';
import { type KeyboardEvent, useLayoutEffect, useRef } from 'react';
import { isSendKeyEvent } from '../../../lib/sendKey';

const COMPOSER_MAX_HEIGHT = 112;

export interface CaptainComposerProps {
  draft: string;
  onDraftChange: (draft: string) => void;
  running: boolean;
  canSend: boolean;
  onSend: () => void;
  label: string;
}

/** Where the user writes the next prompt for the agent, with its send button and the keys that send. */
export function CaptainComposer({ draft, onDraftChange, running, canSend, onSend, label }: CaptainComposerProps) {
  const composerRef = useRef<HTMLTextAreaElement>(null);

  // The composer grows with its lines up to its limit, then scrolls.
  useLayoutEffect(() => {
    const composer = composerRef.current;
    if (!composer) return;
    composer.style.height = 'auto';
    composer.style.height = `${Math.min(composer.scrollHeight, COMPOSER_MAX_HEIGHT)}px`;
  }, [draft]);

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (!isSendKeyEvent(event)) return;
    event.preventDefault();
    onSend();
  };

  return (
    <footer className="shrink-0 border-t border-line-soft p-3">
      <div className="flex items-end gap-2 rounded-lg border border-line-soft bg-terminal-bar p-2">
        <textarea
          ref={composerRef}
          data-testid="captain-composer"
          rows={1}
          value={draft}
          disabled={!running}
          placeholder={running ? `Tell ${label} what to do…` : 'Resume this terminal to send a prompt'}
          onChange={(event) => onDraftChange(event.target.value)}
          onKeyDown={onKeyDown}
          className="max-h-[112px] min-h-8 flex-1 resize-none bg-transparent text-sm outline-none disabled:opacity-60"
        />
        <button
          type="button"
          data-testid="captain-send"
          aria-label="Send to terminal"
          disabled={!canSend}
          onClick={onSend}
          className="gradient-primary-button flex h-8 w-8 items-center justify-center disabled:opacity-40"
        >
          <SendHorizontal size={16} aria-hidden />
        </button>
      </div>
      <p data-testid="captain-composer-hint" className="mt-1.5 text-[11px] text-terminal-hint">
        Enter to send · Shift+Enter for a new line
      </p>
    </footer>
  );
}
