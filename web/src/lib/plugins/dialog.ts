// Native message boxes and the folder chooser, modal on the desktop's window.
import { z } from 'zod';
import { invoke } from '../ipc';

export type DialogKind = 'info' | 'warning' | 'error';

interface BoxOptions {
  title?: string;
  kind?: DialogKind;
  /** The action (the first button) stops or loses something: drawn as such, and not what Return answers. */
  destructive?: boolean;
}

export interface MessageOptions extends BoxOptions {
  /** Button labels, the action first and the dismissing choice last; the default is a single "OK". */
  buttons?: string[];
}

export interface QuestionOptions extends BoxOptions {
  okLabel?: string;
  cancelLabel?: string;
}

// The desktop answers with the label of the button clicked; a box closed without a click answers with
// the last label, which the two-button questions below treat as their cancel. The labels go action first;
// the desktop shows them in its platform's order. A titled box states its title as the question.
function showMessage(text: string, options: BoxOptions, buttons: string[]): Promise<string> {
  return invoke(
    'plugin:dialog|message',
    {
      message: text,
      title: options.title ?? null,
      kind: options.kind ?? 'info',
      buttons,
      ...(options.destructive ? { destructive: true } : {}),
    },
    z.string(),
  );
}

/** Shows `text` and resolves with the label of the button clicked. */
export function message(text: string, options: MessageOptions = {}): Promise<string> {
  const buttons = options.buttons && options.buttons.length > 0 ? options.buttons : ['OK'];
  return showMessage(text, options, buttons);
}

async function question(text: string, options: QuestionOptions, ok: string, cancel: string): Promise<boolean> {
  const okLabel = options.okLabel ?? ok;
  const cancelLabel = options.cancelLabel ?? cancel;
  // Equal labels could not tell the answers apart.
  if (okLabel === cancelLabel) throw new Error('a question needs two different button labels');
  return (await showMessage(text, options, [okLabel, cancelLabel])) === okLabel;
}

/** A yes/no question: true for "Yes" (or `okLabel`). */
export function ask(text: string, options: QuestionOptions = {}): Promise<boolean> {
  return question(text, options, 'Yes', 'No');
}

/** An OK/Cancel confirmation: true for "OK" (or `okLabel`). */
export function confirm(text: string, options: QuestionOptions = {}): Promise<boolean> {
  return question(text, options, 'OK', 'Cancel');
}

/** Lets the user choose one folder; `null` when the chooser was dismissed. */
export function openFolder(options: { title?: string; defaultPath?: string } = {}): Promise<string | null> {
  return invoke(
    'plugin:dialog|open',
    { directory: true, multiple: false, title: options.title ?? null, defaultPath: options.defaultPath ?? null },
    z.string().nullable(),
  );
}
