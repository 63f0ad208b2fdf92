// A modal layer (a dialog, the environment sheet) owns the keyboard while it is open: the focus moves into
// it, Tab and Shift+Tab go round inside it, focus that lands outside it is brought back, and a key aimed
// at something behind it goes nowhere. A terminal behind a modal would otherwise pass those keys to its
// agent, where an arrow and Enter answer a choice menu. Closed, the layer hands the focus back.
import { type RefObject, useEffect, useEffectEvent, useLayoutEffect } from 'react';
import { focusBeforePress } from './pressOrigin';

const layers: HTMLElement[] = [];

/** True while any modal layer is open: typed input must not reach a terminal then. */
export function isModalOpen(): boolean {
  return layers.length > 0;
}

const CANDIDATES =
  'a[href], button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [tabindex]';

/** What Tab stops at inside `root`, in order: shown, enabled, in the tab order; one radio per group. */
export function tabStops(root: HTMLElement): HTMLElement[] {
  const found = [...root.querySelectorAll<HTMLElement>(CANDIDATES)].filter(
    (element) => element.tabIndex >= 0 && element.getClientRects().length > 0,
  );
  return found.filter((element) => {
    if (!(element instanceof HTMLInputElement) || element.type !== 'radio' || element.checked) return true;
    // An unchecked radio is a stop only when no radio of its group is checked, and then only the first.
    const group = found.filter(
      (other) => other instanceof HTMLInputElement && other.type === 'radio' && other.name === element.name,
    ) as HTMLInputElement[];
    return !group.some((radio) => radio.checked) && group[0] === element;
  });
}

function top(): HTMLElement | undefined {
  return layers[layers.length - 1];
}

function enter(layer: HTMLElement, backwards: boolean) {
  const stops = tabStops(layer);
  const target = backwards ? stops[stops.length - 1] : stops[0];
  (target ?? layer).focus();
}

function onKeyDown(event: KeyboardEvent) {
  const layer = top();
  if (!layer) return;
  const target = event.target instanceof Element ? event.target : null;
  const inside = target !== null && layer.contains(target);
  // Escape belongs to the layers' own Escape handling, which closes the top one.
  if (event.key === 'Escape') return;
  // A key with no element of its own (the focus on the page itself) reaches nothing behind the layer:
  // the window's own shortcuts (the one that toggles the sheet) still hear it.
  const behind = target !== null && target !== document.body && target !== document.documentElement;
  if (!inside && behind) {
    // Aimed behind the layer (the focus was left there): the key is no one's, and the focus comes in.
    event.preventDefault();
    event.stopImmediatePropagation();
    enter(layer, event.key === 'Tab' && event.shiftKey);
    return;
  }
  if (event.key !== 'Tab' || event.ctrlKey || event.altKey || event.metaKey) return;
  const stops = tabStops(layer);
  if (stops.length === 0) {
    event.preventDefault();
    layer.focus();
    return;
  }
  const at = stops.indexOf(document.activeElement as HTMLElement);
  const first = stops[0]!;
  const last = stops[stops.length - 1]!;
  if (event.shiftKey && (at <= 0 || document.activeElement === layer)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (at === stops.length - 1 || (at < 0 && document.activeElement !== layer))) {
    event.preventDefault();
    first.focus();
  }
}

// Focus that leaves the top layer for something behind it (a click on a terminal that is still drawn, a
// script's focus call) is taken back.
function onFocusIn(event: FocusEvent) {
  const layer = top();
  if (!layer || !(event.target instanceof Node) || layer.contains(event.target)) return;
  enter(layer, false);
}

if (typeof window !== 'undefined') {
  window.addEventListener('keydown', onKeyDown, true);
  window.addEventListener('focusin', onFocusIn, true);
}

/** Opens `layer` as the top modal layer until the returned function closes it. */
export function openModalLayer(layer: HTMLElement): () => void {
  layers.push(layer);
  return () => {
    const at = layers.indexOf(layer);
    if (at >= 0) layers.splice(at, 1);
  };
}

/** Gives the focus back to `opener` unless it has gone somewhere of the person's choosing meanwhile. */
export function giveFocusBack(opener: Element | null, layer: HTMLElement | null): void {
  const now = document.activeElement;
  const lost = now === null || now === document.body || (layer?.contains(now) ?? false);
  if (lost && opener instanceof HTMLElement && opener.isConnected && !layer?.contains(opener)) opener.focus();
}

export interface ModalOptions {
  /** Where the focus goes once the layer has closed, given what had it when the layer opened. */
  onClosed?: (opener: Element | null) => void;
}

/**
 * Makes the element behind `ref` a modal layer for as long as the component is mounted: the focus moves
 * into it (unless a field of its own took it), stays there, and goes back to where it was when it closes.
 */
export function useModalLayer(ref: RefObject<HTMLElement | null>, { onClosed }: ModalOptions = {}): void {
  const closed = useEffectEvent((opener: Element | null) => {
    if (onClosed) onClosed(opener);
    else giveFocusBack(opener, ref.current);
  });
  // The opener is read before any field of the layer takes the focus (layout effects run first), and a press
  // on a button that opened the layer owes the focus to what had it before that press.
  useLayoutEffect(() => {
    const layer = ref.current;
    if (!layer) return;
    const opener = focusBeforePress(document.activeElement);
    const close = openModalLayer(layer);
    return () => {
      close();
      closed(opener);
    };
  }, [ref]);
  useEffect(() => {
    const layer = ref.current;
    if (layer && !layer.contains(document.activeElement)) layer.focus();
  }, [ref]);
}
