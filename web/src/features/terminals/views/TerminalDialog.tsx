import { X } from 'lucide-react';
import { type ReactNode, useId, useRef } from 'react';
import { useEscapeLayer } from '../../../lib/escapeLayers';
import { giveFocusBack, useModalLayer } from '../../../lib/modal';

export interface TerminalDialogProps {
  title: string;
  description: string;
  close: () => void;
  children: ReactNode;
}

// What a press can give the focus to.
const FOCUSABLE = 'a[href], button:not(:disabled), input:not(:disabled), textarea:not(:disabled), [tabindex]';

/**
 * The modal frame of the terminal dialogs; Escape or a press on the backdrop itself closes it. The panel hangs
 * from a fixed line near the top, so a hint or an error that appears makes it longer without moving it.
 */
export function TerminalDialog({ title, description, close, children }: TerminalDialogProps) {
  const titleId = useId();
  const panelRef = useRef<HTMLDivElement>(null);
  // Where a press on the backdrop closed the dialog.
  const pressedAt = useRef<{ x: number; y: number } | null>(null);
  useEscapeLayer(close);

  // While the dialog is open the keys are its own: a terminal behind it would pass them to its agent.
  // Closed, it hands the focus back to where it was (a terminal the person was in, even when the press on
  // the dialog's opener focused the opener).
  useModalLayer(panelRef, {
    onClosed: (opener) => {
      const press = pressedAt.current;
      if (press === null) {
        giveFocusBack(opener, panelRef.current);
        return;
      }
      // A press on the backdrop was aimed at what lies under it (the terminal, most often): that takes the
      // focus, so the keys typed next go where the person pressed. Looked for once the dialog has left the
      // page, so that the point finds what lies under it and that hears of its focus.
      queueMicrotask(() => {
        const aimed = document.elementFromPoint?.(press.x, press.y)?.closest(FOCUSABLE);
        if (aimed instanceof HTMLElement) aimed.focus();
        else giveFocusBack(opener, null);
      });
    },
  });
  return (
    <div
      data-testid="terminal-dialog-backdrop"
      className="fixed inset-0 z-[1000] flex items-start justify-center bg-scrim px-4 pb-4 pt-[12vh] backdrop-blur-sm"
      onMouseDown={(event) => {
        if (event.target !== event.currentTarget) return;
        // The focus goes where the press was aimed, not to the page as the backdrop leaves.
        event.preventDefault();
        pressedAt.current = { x: event.clientX, y: event.clientY };
        close();
      }}
    >
      <div
        ref={panelRef}
        role="dialog"
        aria-modal="true"
        tabIndex={-1}
        aria-labelledby={titleId}
        data-testid="terminal-dialog"
        className="flex max-h-full w-full max-w-[560px] flex-col overflow-y-auto rounded-xl outline-none border border-line bg-terminal-raised text-foreground shadow-2xl"
      >
        <header className="flex items-start gap-3 px-5 pb-3 pt-5">
          <div className="min-w-0 flex-1">
            <h2 id={titleId} className="font-sans text-base font-semibold">
              {title}
            </h2>
            <p className="mt-1 text-xs text-muted-foreground">{description}</p>
          </div>
          <button
            type="button"
            aria-label="Close"
            onClick={close}
            className="rounded-md p-1 text-muted-foreground hover:bg-secondary-hover hover:text-foreground"
          >
            <X className="h-4 w-4" aria-hidden />
          </button>
        </header>
        <div className="px-5 pb-5">{children}</div>
      </div>
    </div>
  );
}
