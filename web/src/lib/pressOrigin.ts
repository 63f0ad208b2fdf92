// A press on a button focuses the button before its click opens anything. A layer that gives the focus back
// when it closes (a dialog) owes it to where the person was before that press, most often a terminal they
// were typing in: given to the button, the keys typed next would do nothing, or press it again.

let latest: { target: Node; before: Element | null; time: number } | null = null;

function onPointerDown(event: PointerEvent) {
  latest =
    event.target instanceof Node
      ? { target: event.target, before: document.activeElement, time: event.timeStamp }
      : null;
}

// A key made after the press may have opened the layer instead.
function onKeyDown(event: KeyboardEvent) {
  if (latest && event.timeStamp > latest.time) latest = null;
}

if (typeof window !== 'undefined') {
  window.addEventListener('pointerdown', onPointerDown, true);
  window.addEventListener('keydown', onKeyDown, true);
}

/** What had the focus before the latest press, when that press is what focused `focused`; else `focused`. */
export function focusBeforePress(focused: Element | null): Element | null {
  const press = latest;
  if (!press || !focused?.contains(press.target)) return focused;
  const before = press.before;
  return before instanceof HTMLElement && before !== document.body && before.isConnected ? before : focused;
}
