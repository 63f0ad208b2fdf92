// F6 and Shift+F6 move the focus between the window's regions (the sidebar, the Captain, the terminal), as
// they do in GNOME's own applications. A terminal takes Tab and every other key for its agent, so F6 is the
// one way out of it from the keyboard; the key never reaches the agent.
import { useEffect } from 'react';
import { isModalOpen, tabStops } from './modal';

/** The attribute that marks a region; its value names it. */
export const REGION_ATTRIBUTE = 'data-region';
/** Inside a region, what takes the focus when the region is entered (else the region's first stop). */
export const REGION_ENTRY_ATTRIBUTE = 'data-region-entry';

export function isRegionKey(event: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'altKey' | 'metaKey'>): boolean {
  return event.key === 'F6' && !event.ctrlKey && !event.altKey && !event.metaKey;
}

/** The regions shown now, in the page's order; a region with regions inside it counts only through them. */
function regions(): HTMLElement[] {
  return [...document.querySelectorAll<HTMLElement>(`[${REGION_ATTRIBUTE}]`)].filter(
    (region) => region.getClientRects().length > 0 && region.querySelector(`[${REGION_ATTRIBUTE}]`) === null,
  );
}

function enter(region: HTMLElement) {
  // The entry itself when it takes the focus now, else its first stop (a field that is disabled has none).
  const entry = region.querySelector<HTMLElement>(`[${REGION_ENTRY_ATTRIBUTE}]`);
  const entered = entry ? (entry.tabIndex >= 0 && !entry.matches(':disabled') ? entry : tabStops(entry)[0]) : undefined;
  const target = entered && entered.getClientRects().length > 0 ? entered : tabStops(region)[0];
  if (target) {
    target.focus();
    return;
  }
  if (!region.hasAttribute('tabindex')) region.tabIndex = -1;
  region.focus();
}

/** Moves the focus to the next region (or the previous one, backwards), round from the last to the first. */
export function moveToRegion(backwards: boolean): void {
  const shown = regions();
  if (shown.length === 0) return;
  const focused = document.activeElement;
  const at = shown.findIndex((region) => region.contains(focused));
  const next = at < 0 ? (backwards ? shown.length - 1 : 0) : (at + (backwards ? shown.length - 1 : 1)) % shown.length;
  enter(shown[next]!);
}

function onKeyDown(event: KeyboardEvent) {
  if (!isRegionKey(event) || isModalOpen()) return;
  event.preventDefault();
  event.stopImmediatePropagation();
  moveToRegion(event.shiftKey);
}

/** F6 and Shift+F6 move between the regions while the component that calls this is mounted. */
export function useRegionKeys(): void {
  useEffect(() => {
    window.addEventListener('keydown', onKeyDown, true);
    return () => window.removeEventListener('keydown', onKeyDown, true);
  }, []);
}
