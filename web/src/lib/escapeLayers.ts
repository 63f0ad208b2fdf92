// Escape belongs to the top-most thing drawn over the page: a dialog, a sheet, a popover. One listener, on
// the window in the capture phase, sees the key before any field does, hands it to the layer opened last
// and stops it there, so nothing underneath (a terminal above all, whose agent takes ESC as an interrupt)
// receives it while a layer is open.
import { useEffect, useEffectEvent } from 'react';

const layers: (() => void)[] = [];

function onKeyDown(event: KeyboardEvent) {
  // An input method's Escape cancels what it is composing; it is not the person closing anything.
  if (event.key !== 'Escape' || event.isComposing) return;
  const close = layers[layers.length - 1];
  if (!close) return;
  event.preventDefault();
  event.stopImmediatePropagation();
  close();
}

/** Makes `close` the answer to Escape until the returned function removes it; later layers come first. */
export function addEscapeLayer(close: () => void): () => void {
  const layer = () => close();
  if (layers.length === 0) window.addEventListener('keydown', onKeyDown, true);
  layers.push(layer);
  return () => {
    const at = layers.indexOf(layer);
    if (at >= 0) layers.splice(at, 1);
    if (layers.length === 0) window.removeEventListener('keydown', onKeyDown, true);
  };
}

/** Escape runs `onEscape` while `open`, unless a layer opened after this one is open too. */
export function useEscapeLayer(onEscape: () => void, open = true): void {
  const escape = useEffectEvent(onEscape);
  useEffect(() => (open ? addEscapeLayer(() => escape()) : undefined), [open]);
}
