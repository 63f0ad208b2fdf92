import { SendHorizontal } from 'lucide-react';
import { PromptBox } from '../../../components/PromptBox';

const COMPOSER_LOOK = {
  box: 'flex items-end gap-2 rounded-lg border border-line-soft bg-terminal-bar p-2',
  field: 'max-h-[112px] min-h-8 flex-1 resize-none bg-transparent text-sm outline-none disabled:opacity-60',
  send: 'gradient-primary-button flex h-8 w-8 items-center justify-center disabled:opacity-40',
};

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
  return (
    <footer data-region-entry className="shrink-0 border-t border-line-soft p-3">
      <PromptBox
        value={draft}
        onChange={onDraftChange}
        onSend={onSend}
        canSend={canSend}
        disabled={!running}
        placeholder={running ? `Tell ${label} what to do…` : 'Resume this terminal to send a prompt'}
        maxHeight={112}
        testIds={{ field: 'captain-composer', send: 'captain-send' }}
        sendLabel="Send to terminal"
        sendIcon={<SendHorizontal size={16} aria-hidden />}
        look={COMPOSER_LOOK}
      />
      <p data-testid="captain-composer-hint" className="mt-1.5 text-[11px] text-terminal-hint">
        Enter to send · Shift+Enter for a new line
      </p>
    </footer>
  );
}
