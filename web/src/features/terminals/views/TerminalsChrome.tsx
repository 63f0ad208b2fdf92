import { ChevronRight, Plus, Settings, SquareTerminal } from 'lucide-react';
import { createPortal } from 'react-dom';
import { useCornerSlot } from '../../../components/cornerSlot';
import { useTooltip } from '../../../components/Tooltip';
import { GradientButton } from './GradientButton';

/** The crumb back to all terminals (and the chosen one's title), provider settings and a new terminal. */
export function TerminalsHeader({
  selectedTitle,
  onShowAll,
  onSettings,
  onNew,
}: {
  selectedTitle: string | undefined;
  onShowAll: () => void;
  onSettings: () => void;
  onNew: () => void;
}) {
  const selected = selectedTitle !== undefined;
  const settingsTip = useTooltip('Configure terminal providers');
  return (
    <header className="flex h-12 shrink-0 items-center gap-2 border-b border-line-subtle bg-terminal-bar px-4 text-sm">
      <SquareTerminal className="h-4 w-4 text-muted-foreground" aria-hidden />
      <button
        type="button"
        data-testid="terminals-crumb"
        onClick={onShowAll}
        className={`font-medium hover:text-foreground ${selected ? 'text-muted-foreground' : 'text-foreground'}`}
      >
        Terminals
      </button>
      {selected && (
        <>
          <ChevronRight className="h-4 w-4 text-muted-foreground" aria-hidden />
          <span data-testid="terminals-crumb-title" className="truncate font-medium">
            {selectedTitle}
          </span>
        </>
      )}
      <span className="flex-1" />
      <button
        type="button"
        data-testid="terminal-settings"
        aria-label="Configure terminal providers"
        {...settingsTip.anchor}
        onClick={onSettings}
        className="rounded-md p-1.5 text-muted-foreground hover:bg-secondary-hover hover:text-foreground"
      >
        <Settings className="h-4 w-4" aria-hidden />
      </button>
      {settingsTip.tooltip}
      <GradientButton data-testid="new-terminal" onClick={onNew}>
        <Plus className="h-4 w-4" aria-hidden />
        New terminal
      </GradientButton>
    </header>
  );
}

/** A browser preview has no terminals; they run only in the desktop app. */
export function TerminalsUnavailable() {
  return (
    <div className="flex flex-1 items-center justify-center px-6">
      <div
        data-testid="terminals-unavailable"
        className="flex max-w-sm flex-col items-center gap-3 rounded-xl border border-line-subtle bg-terminal-card p-6 text-center"
      >
        <SquareTerminal className="h-6 w-6 text-terminal-icon" aria-hidden />
        <h2 className="text-base font-semibold">Terminals run in the desktop app</h2>
        <p className="text-sm text-muted-foreground">
          Open this workspace in Zentravo Desktop to create and control terminals on your machine.
        </p>
      </div>
    </div>
  );
}

/** A controller failure, in the page's corner slot when there is one, else over the workspace's corner. */
export function TerminalsToast({ text }: { text: string | null }) {
  const corner = useCornerSlot();
  if (text === null) return null;
  const toast = (
    <p
      role="alert"
      data-testid="terminals-toast"
      className={`max-w-sm rounded-lg border border-terminal-error-edge/30 bg-terminal-error-ground px-3 py-2 text-sm text-terminal-error-ground-text shadow-lg ${
        corner ? 'pointer-events-auto [overflow-wrap:anywhere]' : 'absolute bottom-4 right-4 z-50'
      }`}
    >
      {text}
    </p>
  );
  return corner ? createPortal(toast, corner) : toast;
}
