import { ArrowUp } from 'lucide-react';
import type { RefObject } from 'react';
import { PromptBox } from '../../../components/PromptBox';

export const COMPOSER_MAX_LENGTH = 1024;

const COMPOSER_LOOK = {
  box: 'flex items-end gap-2 rounded-2xl border border-border bg-card p-3 shadow-sm',
  field:
    'min-h-[2.5rem] flex-1 resize-none bg-transparent px-1 py-2 text-sm outline-none placeholder:text-muted-foreground',
  send: 'inline-flex h-9 w-9 shrink-0 items-center justify-center gradient-primary-button rounded-full disabled:opacity-40',
};

interface ComposerProps {
  value: string;
  onChange: (value: string) => void;
  onSend: (text: string) => void;
  inputRef: RefObject<HTMLTextAreaElement | null>;
}

export function Composer({ value, onChange, onSend, inputRef }: ComposerProps) {
  const blank = value.trim() === '';
  return (
    <PromptBox
      value={value}
      onChange={onChange}
      onSend={() => {
        if (!blank) onSend(value);
      }}
      canSend={!blank}
      placeholder="What should we get done today?"
      maxLength={COMPOSER_MAX_LENGTH}
      maxHeight={160}
      fieldRef={inputRef}
      testIds={{ field: 'composer-input', send: 'composer-send' }}
      sendLabel="Send to Zentravo"
      sendIcon={<ArrowUp className="h-4 w-4" aria-hidden />}
      look={COMPOSER_LOOK}
    />
  );
}
