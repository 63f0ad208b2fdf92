// Keys and clicks in the order the person made them. The web view hands the page mouse events and key
// events on two separate queues, each waiting for the page to finish the one before; while the page is
// busy (a flood of output), a key typed just after a click elsewhere can reach the terminal before the
// click moves the focus, and a key typed in the terminal just before such a click can reach the field the
// click focused. Every event carries the time the person made it, so the order can be put right:
// - a terminal key made after a click outside that arrives late is given to the field the click focused, and
//   stays the terminal's when the click left the focus there (a press on a dialog's backdrop over it);
// - a key that reaches a field outside although it was made while the terminal had the focus, before the
//   click that took the focus away, goes to the terminal;
// - a key that reaches the terminal, or another field, although it was made while a field outside had the
//   focus, before the click that took the focus away, goes back to that field, or nowhere: never to the
//   agent.
// Keys wait only while the pointer was used a moment ago; typing with the pointer at rest is not delayed.

/**
 * The longest a terminal key waits, after pointer activity, for a click that may still be on its way. It waits
 * less as soon as a pointer event made after the key arrives: pointer events come in the order they were made.
 */
export const CLICK_SETTLE_MS = 250;
/** Input the emulator produces this soon after a keydown is that key's. */
const KEY_INPUT_MS = 40;
/** Pointer activity this recent makes a terminal key wait. */
export const RECENT_POINTER_MS = 500;
// eslint-disable-next-line no-control-regex -- control bytes are what a text field cannot take
const CONTROL_BYTES = /[\x00-\x1f\x7f]/g;
/** Clicks remembered for telling where a late key was made; a key is never later than a few clicks. */
const REMEMBERED_CLICKS = 8;

export interface InputOrderOptions {
  /** The terminal's pane: everything inside it is the terminal. */
  pane: HTMLElement;
  /** Sends bytes to the agent (the pane's send chain). */
  send: (data: string) => void;
  now?: () => number;
}

export interface InputOrderGuard {
  /**
   * A keydown inside the terminal, before the emulator turns it into input. False when the key was made
   * while the focus was elsewhere: it has been given to where it was typed and the emulator must ignore it.
   */
  terminalKey: (event: KeyboardEvent) => boolean;
  /** Input the emulator produced; key-driven input may wait for a click on its way. */
  terminalInput: (data: string) => void;
  dispose: () => void;
}

// The bytes a terminal sends for the keys a person may press while leaving it; other keys are dropped
// rather than guessed.
export function keyBytes(event: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'altKey' | 'metaKey'>): string | null {
  if (event.metaKey || event.altKey) return null;
  if (event.ctrlKey) {
    return event.key.length === 1 && /[a-z]/i.test(event.key)
      ? String.fromCharCode(event.key.toUpperCase().charCodeAt(0) - 64)
      : null;
  }
  const named: Record<string, string> = {
    Enter: '\r',
    Backspace: '\x7f',
    Tab: '\t',
    Escape: '\x1b',
    ArrowUp: '\x1b[A',
    ArrowDown: '\x1b[B',
    ArrowRight: '\x1b[C',
    ArrowLeft: '\x1b[D',
  };
  if (event.key in named) return named[event.key]!;
  return [...event.key].length === 1 ? event.key : null;
}

function editable(element: Element | null): element is HTMLInputElement | HTMLTextAreaElement {
  return element instanceof HTMLTextAreaElement || (element instanceof HTMLInputElement && element.type === 'text');
}

function replaceSelection(field: HTMLInputElement | HTMLTextAreaElement, text: string, start: number, end: number) {
  field.setRangeText(text, start, end, 'end');
  // The field's own change handling (a controlled field's state) learns of it as of typing.
  field.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertText', data: text }));
}

/**
 * Gives a text field a key made while it had the focus but delivered after the focus left it, as typing
 * there would have: text at the caret, Backspace, and Enter through the field's own key handling (which may
 * send the prompt). Other keys are dropped: a late arrow or shortcut acting on a field left behind helps
 * no one. The focus stays where the person's click put it.
 */
export function typeInto(
  field: HTMLInputElement | HTMLTextAreaElement,
  event: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'altKey' | 'metaKey' | 'shiftKey'>,
): void {
  if (!field.isConnected || field.disabled || field.readOnly) return;
  if (event.ctrlKey || event.metaKey || event.altKey) return;
  const start = field.selectionStart ?? field.value.length;
  const end = field.selectionEnd ?? start;
  if (event.key === 'Enter') {
    const again = new KeyboardEvent('keydown', {
      key: 'Enter',
      code: 'Enter',
      shiftKey: event.shiftKey,
      bubbles: true,
      cancelable: true,
    });
    if (field.dispatchEvent(again) && field instanceof HTMLTextAreaElement) replaceSelection(field, '\n', start, end);
    return;
  }
  if (event.key === 'Backspace') {
    if (start !== end) replaceSelection(field, '', start, end);
    else if (start > 0) {
      // A character outside the basic plane is two code units; Backspace takes it whole.
      const pair =
        start > 1 && /[\uDC00-\uDFFF]/.test(field.value[start - 1]!) && /[\uD800-\uDBFF]/.test(field.value[start - 2]!);
      replaceSelection(field, '', start - (pair ? 2 : 1), end);
    }
    return;
  }
  if ([...event.key].length === 1) replaceSelection(field, event.key, start, end);
}

export function createInputOrderGuard({
  pane,
  send,
  now = () => performance.now(),
}: InputOrderOptions): InputOrderGuard {
  let lastPointer = -Infinity;
  // The newest click outside the pane.
  let clickOutside: { time: number } | null = null;
  // The latest clicks in the order they were made, each with what had the focus just before it.
  const clicks: { time: number; before: 'terminal' | Element | null }[] = [];
  // What had the focus when a key was made at `time`: what had it before the first click made after the
  // key; undefined when no click came after it, so the key is where the focus is now.
  const focusAt = (time: number) => clicks.find((click) => click.time > time)?.before;
  let key: { time: number; seen: number } | null = null;
  const waiting: { data: string; time: number }[] = [];
  let timer: ReturnType<typeof setTimeout> | undefined;

  const flush = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
    const items = waiting.splice(0);
    const focused = document.activeElement;
    for (const item of items) {
      if (clickOutside && clickOutside.time <= item.time && !pane.contains(focused)) {
        // Made after the click: it belongs where the click put the focus. Only text can be typed there; an
        // arrow's or a function key's sequence is no text at all, not even without its ESC.
        const text = item.data.startsWith('\x1b') ? '' : item.data.replace(CONTROL_BYTES, '');
        if (text && editable(focused)) document.execCommand('insertText', false, text);
      } else {
        send(item.data);
      }
    }
  };

  const onPointer = (event: PointerEvent) => {
    lastPointer = now();
    const newest = waiting[waiting.length - 1];
    if (event.type === 'pointerdown') {
      const inside = pane.contains(event.target as Node | null);
      const focused = document.activeElement;
      clicks.push({ time: event.timeStamp, before: pane.contains(focused) ? 'terminal' : focused });
      if (clicks.length > REMEMBERED_CLICKS) clicks.shift();
      clickOutside = inside ? null : { time: event.timeStamp };
      if (inside && waiting.length > 0) flush();
    } else if (newest && event.timeStamp >= newest.time) {
      // Every click made before the waiting keys has arrived by now.
      flush();
    }
  };
  // The field a click focused takes text once its caret is in place, which is after its focus event; a key
  // that arrives before then finds the waiting keys and lets them in first.
  const onFocusIn = (event: FocusEvent) => {
    if (!pane.contains(event.target as Node | null) && waiting.length > 0) setTimeout(flush, 0);
  };
  const onKeyDown = (event: KeyboardEvent) => {
    if (pane.contains(event.target as Node | null)) return;
    if (waiting.length > 0) flush();
    const owner = focusAt(event.timeStamp);
    if (owner === undefined || owner === event.target) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    if (owner === 'terminal') {
      // Pressed while the terminal still had the focus: the click came after it.
      const bytes = keyBytes(event);
      if (bytes) send(bytes);
    } else if (editable(owner)) {
      // Typed into another field (the composer) before the click that focused this one.
      typeInto(owner, event);
    }
  };

  window.addEventListener('pointerdown', onPointer, true);
  window.addEventListener('pointermove', onPointer, true);
  window.addEventListener('focusin', onFocusIn, true);
  window.addEventListener('keydown', onKeyDown, true);

  return {
    terminalKey(event) {
      const owner = focusAt(event.timeStamp);
      if (owner === undefined || owner === 'terminal') {
        key = { time: event.timeStamp, seen: now() };
        return true;
      }
      // Typed before the click that brought the focus here: it belongs to the field that had it then.
      event.preventDefault();
      event.stopPropagation();
      if (editable(owner) && !pane.contains(owner)) typeInto(owner, event);
      return false;
    },
    terminalInput(data) {
      // Input that no key of this moment made (a paste, an answer to a query) need not wait.
      const keyDriven = key !== null && now() - key.seen < KEY_INPUT_MS;
      if (waiting.length === 0 && (!keyDriven || now() - lastPointer > RECENT_POINTER_MS)) {
        send(data);
        return;
      }
      // Behind waiting keys, in order; input no key made stays the terminal's whatever is clicked.
      waiting.push({ data, time: keyDriven ? key!.time : -Infinity });
      if (timer === undefined) timer = setTimeout(flush, CLICK_SETTLE_MS);
    },
    dispose() {
      flush();
      window.removeEventListener('pointerdown', onPointer, true);
      window.removeEventListener('pointermove', onPointer, true);
      window.removeEventListener('focusin', onFocusIn, true);
      window.removeEventListener('keydown', onKeyDown, true);
    },
  };
}
