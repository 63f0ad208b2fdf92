// The bottom-right corner holds the update notice and the screens' own notices in one stack, so that one
// never covers another. The stack's element is shared here; a notice drawn where there is no stack (no
// update checker in this build, or a unit test) stays where its screen puts it.
import { useSyncExternalStore } from 'react';

let slot: HTMLElement | null = null;
const listeners = new Set<() => void>();

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** The ref of the stack's element: set when it mounts, cleared when it goes. */
export function setCornerSlot(element: HTMLElement | null): void {
  if (slot === element) return;
  slot = element;
  for (const listener of [...listeners]) listener();
}

export function useCornerSlot(): HTMLElement | null {
  return useSyncExternalStore(
    subscribe,
    () => slot,
    () => null,
  );
}

// How far the stack reaches up from the window's bottom edge while it shows anything, as a length the
// terminal reads to keep its newest lines clear of the notices. Nothing shown: no reach at all.
export const CORNER_REACH_PROPERTY = '--corner-notices-reach';

export function publishCornerReach(pixels: number): void {
  const root = document.documentElement.style;
  if (pixels > 0) root.setProperty(CORNER_REACH_PROPERTY, `${Math.ceil(pixels)}px`);
  else root.removeProperty(CORNER_REACH_PROPERTY);
}
