import { ArrowUp } from 'lucide-react';
import { type KeyboardEvent, type RefObject, useLayoutEffect } from 'react';
import { isSendKeyEvent } from '../../../lib/sendKey';

export const COMPOSER_MAX_LENGTH = 1024;
const MAX_HEIGHT_PX = 160;

interface ComposerProps {
  value: string;
  onChange: (value: string) => void;
  onSend: (text: string) => void;
  inputRef: RefObject<HTMLTextAreaElement | null>;
}

export function Composer({ value, onChange, onSend, inputRef }: ComposerProps) {
  const blank = value.trim() === '';

  // Grows with its text up to a limit, then scrolls.
  useLayoutEffect(() => {
    const area = inputRef.current;
    if (!area) return;
    area.style.height = 'auto';
    area.style.height = `${Math.min(area.scrollHeight, MAX_HEIGHT_PX)}px`;
  }, [value, inputRef]);

  const send = () => {
    if (!blank) onSend(value);
  };
  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (!isSendKeyEvent(event)) return;
    event.preventDefault();
    send();
  };

  return (
    <div className="flex items-end gap-2 rounded-2xl border border-border bg-card p-3 shadow-sm">
      <textarea
        ref={inputRef}
        data-testid="composer-input"
        rows={1}
        maxLength={COMPOSER_MAX_LENGTH}
        value={value}
        placeholder="What should we get done today?"
        onChange={(event) => onChange(event.target.value)}
        onKeyDown={onKeyDown}
        className="min-h-[2.5rem] flex-1 resize-none bg-transparent px-1 py-2 text-sm outline-none placeholder:text-muted-foreground"
      />
      <button
        type="button"
        aria-label="Send to Zentravo"
        data-testid="composer-send"
        disabled={blank}
        onClick={send}
        className="inline-flex h-9 w-9 shrink-0 items-center justify-center gradient-primary-button rounded-full disabled:opacity-40"
      >
        <ArrowUp className="h-4 w-4" aria-hidden />
      </button>
    </div>
  );
}
