import { useCallback, useEffect, useRef } from 'react';
import { Button } from '../../components/Button';
import { publishCornerReach, setCornerSlot } from '../../components/cornerSlot';
import type { UpdateToastState } from './updateChecker';

export interface UpdateToastProps {
  state: UpdateToastState;
  /** The channel banner shows below, so the notice sits above it. */
  onRestartNow: () => void;
  onRetry: () => void;
  onDismiss: () => void;
}

interface Notice {
  title: string;
  text: string;
  border: string;
  actions: { label: string; testId: string; run: () => void; variant: 'gradient' | 'secondary' }[];
}

function notice(props: UpdateToastProps): Notice | null {
  const { state, onRestartNow, onRetry, onDismiss } = props;
  const dismiss = { label: 'Dismiss', testId: 'update-dismiss', run: onDismiss, variant: 'secondary' as const };
  switch (state.kind) {
    case 'idle':
    case 'checking':
      return null;
    case 'downloading':
      return {
        title: `Updating to ${state.version}`,
        text: `${state.detail} · channel ${state.channel}`,
        border: 'border-border',
        actions: [],
      };
    case 'restarting':
      return {
        title: `Update installed · ${state.version}`,
        text:
          state.secondsLeft > 0
            ? `Restarting in ${state.secondsLeft}s to finish.`
            : 'Restart paused. Running terminals must be stopped before Zentravo can restart.',
        border: 'border-border',
        actions: [{ label: 'Restart now', testId: 'update-restart-now', run: onRestartNow, variant: 'gradient' }],
      };
    case 'stuck':
      return {
        title: 'Update did not apply',
        text:
          `Installed ${state.headVersion} but still running ${state.runningVersion}. ` +
          `Not retrying; check the publish job for ${state.channel}.`,
        border: 'border-warning',
        actions: [dismiss],
      };
    case 'retired':
      return {
        title: `${state.channel} is no longer published`,
        text: 'Back on beta. The next check installs the beta head if it differs from this build.',
        border: 'border-warning',
        actions: [dismiss],
      };
    case 'error':
      return {
        title: 'Update check failed',
        text: state.message,
        border: 'border-destructive',
        actions: [{ label: 'Try again', testId: 'update-retry', run: onRetry, variant: 'gradient' }, dismiss],
      };
  }
}

// The stack's distance from the bottom edge (bottom-4) and between its two parts (gap-2).
const STACK_OFFSET = 16;
const STACK_GAP = 8;

/** How far up from the bottom edge the stack reaches with parts of these heights; 0 when it shows nothing. */
function cornerReach(elements: HTMLElement[]): number {
  const heights = elements.map((element) => element.offsetHeight).filter((height) => height > 0);
  if (heights.length === 0) return 0;
  return heights.reduce((sum, height) => sum + height, 0) + STACK_GAP * (heights.length - 1) + STACK_OFFSET;
}

/** The corner notice that tells what the updater is doing and offers the next step. */
export function UpdateToast(props: UpdateToastProps) {
  const shown = notice(props);
  const notices = useRef<HTMLDivElement>(null);
  const own = useRef<HTMLDivElement>(null);
  const holdNotices = useCallback((element: HTMLDivElement | null) => {
    notices.current = element;
    setCornerSlot(element);
  }, []);
  // Tells the page how far up the corner reaches as notices come, go and change size: the live terminal
  // ends above that, so no notice sits over the newest lines of an agent.
  useEffect(() => {
    const parts = [notices.current, own.current].filter((element) => element !== null);
    const measure = () => publishCornerReach(cornerReach(parts));
    measure();
    const observer = new ResizeObserver(measure);
    for (const part of parts) observer.observe(part);
    return () => {
      observer.disconnect();
      publishCornerReach(0);
    };
  }, []);
  // Above the page, below every modal backdrop: a dialog that asks for a decision is not to be covered. The
  // screens' own notices stack above this one rather than under it.
  return (
    <div
      data-channel-banner-lift
      className="pointer-events-none fixed bottom-4 right-4 z-40 flex w-[340px] flex-col gap-2"
    >
      <div ref={holdNotices} data-testid="corner-notices" className="flex flex-col items-end gap-2" />
      <div ref={own} aria-live="polite">
        {shown && (
          <section
            data-testid="update-toast"
            data-state={props.state.kind}
            className={`pointer-events-auto rounded-xl border bg-elevated p-4 text-sm shadow-xl ${shown.border}`}
          >
            <h2 data-testid="update-toast-title" className="font-semibold [overflow-wrap:anywhere]">
              {shown.title}
            </h2>
            {/* A failure's text may hold a long address with no spaces; it breaks rather than leave the box. */}
            <p data-testid="update-toast-text" className="mt-1 text-muted-foreground [overflow-wrap:anywhere]">
              {shown.text}
            </p>
            {shown.actions.length > 0 && (
              <div className="mt-3 flex justify-end gap-2">
                {shown.actions.map((action) => (
                  <Button
                    key={action.testId}
                    data-testid={action.testId}
                    size="sm"
                    variant={action.variant}
                    onClick={action.run}
                  >
                    {action.label}
                  </Button>
                ))}
              </div>
            )}
          </section>
        )}
      </div>
    </div>
  );
}
