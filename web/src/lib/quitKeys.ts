// Ctrl+Q quits, as in GNOME's applications, except inside a terminal, where it is the agent's key (it
// resumes output stopped with Ctrl+S); Ctrl+Shift+Q quits from anywhere. Either asks the window to close,
// so the quit gate asks about running terminals first.
import { useEffect } from 'react';
import { closeWindow } from './plugins/window';

/** The element a terminal's keys go to: its whole pane. */
const TERMINAL = '[data-testid="terminal-surface"]';

export function isQuitKey(
  event: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'shiftKey' | 'altKey' | 'metaKey'>,
  inTerminal: boolean,
): boolean {
  if (!event.ctrlKey || event.altKey || event.metaKey || event.key.toLowerCase() !== 'q') return false;
  return event.shiftKey || !inTerminal;
}

function onKeyDown(event: KeyboardEvent) {
  const inTerminal = event.target instanceof Element && event.target.closest(TERMINAL) !== null;
  if (!isQuitKey(event, inTerminal)) return;
  event.preventDefault();
  event.stopImmediatePropagation();
  closeWindow().catch(() => {});
}

/** The quit keys work while the component that calls this is mounted. */
export function useQuitKeys(): void {
  useEffect(() => {
    window.addEventListener('keydown', onKeyDown, true);
    return () => window.removeEventListener('keydown', onKeyDown, true);
  }, []);
}
