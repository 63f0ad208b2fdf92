import { X } from 'lucide-react';
import { type FormEvent, useState } from 'react';
import { useTooltip } from '../../components/Tooltip';
import { GradientButton } from '../terminals/views/GradientButton';

export interface ReplyFormProps {
  placeholder: string;
  busy: boolean;
  reply: (text: string) => void;
  /** Left out for a question the agent is blocked on: only its own answer settles it. */
  dismiss?: () => void;
}

/** A free reply, typed into the agent's terminal as a paste. */
export function ReplyForm({ placeholder, busy, reply, dismiss }: ReplyFormProps) {
  const [text, setText] = useState('');
  const dismissTip = useTooltip('Dismiss');
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (text.trim() !== '') reply(text);
  };
  return (
    <form data-testid="reply-form" onSubmit={submit} className="flex items-center gap-2">
      <input
        value={text}
        placeholder={placeholder}
        onChange={(event) => setText(event.target.value)}
        className="h-8 min-w-0 flex-1 rounded-lg border border-line bg-terminal-field-deep px-2.5 text-xs outline-none focus:border-terminal-accent-edge"
      />
      <GradientButton type="submit" disabled={busy || text.trim() === ''}>
        Send
      </GradientButton>
      {dismiss && (
        <button
          type="button"
          aria-label="Dismiss question"
          {...dismissTip.anchor}
          disabled={busy}
          onClick={dismiss}
          className="flex h-8 w-8 items-center justify-center rounded-lg border border-line text-muted-foreground hover:bg-secondary-hover disabled:opacity-50"
        >
          <X className="h-4 w-4" aria-hidden />
        </button>
      )}
      {dismiss && dismissTip.tooltip}
    </form>
  );
}
