// A terminal's own clipboard habits on Linux: Ctrl+Shift+C copies its selection (Ctrl+C is the agent's
// interrupt), Ctrl+Shift+V pastes, and its context menu offers Copy, Paste and Select All. The emulator's
// selection is no selection of the page, so copying writes it into the clipboard explicitly.
import type { Terminal } from '@xterm/xterm';

/** Ctrl+Shift+C, in either case of the letter: the terminal's copy key, never a key for the agent. */
export function isCopyKey(event: Pick<KeyboardEvent, 'ctrlKey' | 'shiftKey' | 'altKey' | 'metaKey' | 'key'>): boolean {
  return event.ctrlKey && event.shiftKey && !event.altKey && !event.metaKey && event.key.toLowerCase() === 'c';
}

/** Puts the emulator's selection into the clipboard; false when nothing is selected. */
export function copySelection(emulator: Pick<Terminal, 'hasSelection' | 'getSelection'>): boolean {
  if (!emulator.hasSelection()) return false;
  const text = emulator.getSelection();
  let copied = false;
  // The page's copy command hands over the text while the person's key or click is still being handled.
  const onCopy = (event: ClipboardEvent) => {
    if (!event.clipboardData) return;
    event.clipboardData.setData('text/plain', text);
    event.preventDefault();
    event.stopImmediatePropagation();
    copied = true;
  };
  document.addEventListener('copy', onCopy, true);
  try {
    document.execCommand('copy');
  } finally {
    document.removeEventListener('copy', onCopy, true);
  }
  if (!copied) navigator.clipboard?.writeText(text).catch(() => {});
  return true;
}

/** Pastes the clipboard's text into the emulator, as Ctrl+Shift+V does (the agent gets it as a paste). */
export function pasteInto(emulator: Pick<Terminal, 'focus' | 'paste'>): void {
  emulator.focus();
  // The emulator's own paste handling takes what the page's paste command brings into its field.
  if (document.execCommand('paste')) return;
  navigator.clipboard
    ?.readText()
    .then((text) => {
      if (text) emulator.paste(text);
    })
    .catch(() => {});
}
