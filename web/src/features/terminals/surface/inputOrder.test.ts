import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CLICK_SETTLE_MS, createInputOrderGuard, keyBytes } from './inputOrder';

// Events as the web view delivers them: each with the time the person made it, in whatever order they come.
function made<T extends Event>(event: T, timeStamp: number): T {
  Object.defineProperty(event, 'timeStamp', { value: timeStamp });
  return event;
}

describe('keys and clicks in the order they were made', () => {
  let pane: HTMLDivElement;
  let terminalInput: HTMLTextAreaElement;
  let composer: HTMLTextAreaElement;
  let sent: string[];
  let inserted: string[];
  let clock: number;

  beforeEach(() => {
    vi.useFakeTimers();
    document.body.innerHTML = '<div id="pane"><textarea id="term"></textarea></div><textarea id="composer"></textarea>';
    pane = document.getElementById('pane') as HTMLDivElement;
    terminalInput = document.getElementById('term') as HTMLTextAreaElement;
    composer = document.getElementById('composer') as HTMLTextAreaElement;
    sent = [];
    inserted = [];
    clock = 1000;
    document.execCommand = (command: string, _ui?: boolean, value?: string) => {
      if (command === 'insertText' && value) inserted.push(value);
      return true;
    };
    terminalInput.focus();
  });
  afterEach(() => vi.useRealTimers());

  const guard = () => createInputOrderGuard({ pane, send: (data) => sent.push(data), now: () => clock });
  const key = (init: KeyboardEventInit, at: number) =>
    made(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init }), at);

  const click = (target: Element, at: number) => {
    target.dispatchEvent(made(new MouseEvent('pointerdown', { bubbles: true }), at));
    (target as HTMLElement).focus();
  };

  it('gives the field a click focused the terminal key that was made after the click but came first', () => {
    const order = guard();
    composer.dispatchEvent(made(new MouseEvent('pointermove', { bubbles: true }), 990));
    for (const [at, data] of [
      [1010, 's'],
      [1020, '\x1b[D'],
    ] as const) {
      order.terminalKey(key({ key: 'x' }, at));
      order.terminalInput(data);
    }
    expect(sent).toEqual([]);
    click(composer, 1000);
    vi.advanceTimersByTime(0);
    // An arrow's sequence is no text for the field.
    expect(inserted).toEqual(['s']);
    vi.advanceTimersByTime(CLICK_SETTLE_MS);
    expect(sent).toEqual([]);
    order.dispose();
  });

  it('gives the terminal a key made before the click that reached the focused field after it', () => {
    const order = guard();
    click(composer, 1000);
    const late = made(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }), 995);
    composer.dispatchEvent(late);
    expect(late.defaultPrevented).toBe(true);
    expect(sent).toEqual(['\r']);
    const typed = made(new KeyboardEvent('keydown', { key: 'x', bubbles: true, cancelable: true }), 1005);
    composer.dispatchEvent(typed);
    expect(typed.defaultPrevented).toBe(false);
    expect(sent).toEqual(['\r']);
    order.dispose();
  });

  it('sends keys at once while the pointer rests, and a key made before a click in time after it', () => {
    const order = guard();
    order.terminalKey(key({ key: 'a' }, 1000));
    order.terminalInput('a');
    expect(sent).toEqual(['a']);

    pane.dispatchEvent(made(new MouseEvent('pointermove', { bubbles: true }), 1001));
    order.terminalKey(key({ key: 'b' }, 1002));
    order.terminalInput('b');
    click(composer, 1003);
    vi.advanceTimersByTime(0);
    expect(sent).toEqual(['a', 'b']);
    expect(inserted).toEqual([]);
    order.dispose();
  });

  it('gives the field it was typed in a key made before the click into the terminal, whatever it is', () => {
    const prompts: string[] = [];
    // The composer's own Enter handling: Enter sends, Shift+Enter breaks the line.
    composer.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter' || event.shiftKey) return;
      event.preventDefault();
      prompts.push(composer.value);
    });
    const cases: { keys: KeyboardEventInit[]; value: string; prompts?: string[] }[] = [
      { keys: [{ key: 's' }, { key: 'e' }, { key: 'é' }], value: 'note seé' },
      { keys: [{ key: 'Backspace' }, { key: 'Backspace' }], value: 'not' },
      { keys: [{ key: 'Enter', shiftKey: true }, { key: 'x' }], value: 'note \nx' },
      { keys: [{ key: 'Enter' }], value: 'note ', prompts: ['note '] },
      { keys: [{ key: 'ArrowLeft' }, { key: 'a', ctrlKey: true }, { key: 'Escape' }], value: 'note ' },
    ];
    for (const { keys, value, prompts: expected = [] } of cases) {
      prompts.length = 0;
      composer.value = 'note ';
      composer.setSelectionRange(5, 5);
      composer.focus();
      const order = guard();
      click(terminalInput, 1000);
      for (const init of keys) {
        const late = key(init, 990);
        terminalInput.dispatchEvent(late);
        expect(order.terminalKey(late)).toBe(false);
        expect(late.defaultPrevented).toBe(true);
      }
      expect(composer.value).toBe(value);
      expect(prompts).toEqual(expected);
      expect(document.activeElement).toBe(terminalInput);
      // Typed after the click: the terminal's.
      expect(order.terminalKey(key({ key: 'y' }, 1010))).toBe(true);
      order.dispose();
    }
    expect(sent).toEqual([]);
  });

  it('lets no key made before the click into the terminal reach it, even with no field to take it', () => {
    document.body.insertAdjacentHTML('beforeend', '<button id="other">Other</button>');
    const other = document.getElementById('other') as HTMLButtonElement;
    for (const before of [other, composer]) {
      before.focus();
      const order = guard();
      click(terminalInput, 1000);
      // The field went away or was disabled in between.
      if (before === composer) composer.disabled = true;
      expect(order.terminalKey(key({ key: 'q' }, 999))).toBe(false);
      order.dispose();
    }
    expect(composer.value).toBe('');
    expect(sent).toEqual([]);
  });

  it('keeps for the agent the keys made after a press outside that left the focus in the terminal', () => {
    // A dialog's backdrop over the terminal: the press closes the dialog and hands the terminal the focus.
    document.body.insertAdjacentHTML('beforeend', '<div id="backdrop"><input id="field" type="text"></div>');
    const backdrop = document.getElementById('backdrop') as HTMLDivElement;
    (document.getElementById('field') as HTMLInputElement).focus();
    const order = guard();
    backdrop.dispatchEvent(made(new MouseEvent('pointerdown', { bubbles: true }), 1000));
    backdrop.remove();
    terminalInput.focus();
    // Typed into the dialog before the press: gone with it, never to the agent.
    expect(order.terminalKey(key({ key: 'q' }, 995))).toBe(false);
    for (const [at, data] of [
      [1010, 'g'],
      [1020, 'o'],
    ] as const) {
      expect(order.terminalKey(key({ key: data }, at))).toBe(true);
      order.terminalInput(data);
    }
    vi.advanceTimersByTime(CLICK_SETTLE_MS);
    expect(sent).toEqual(['g', 'o']);
    expect(inserted).toEqual([]);
    order.dispose();
  });

  it('leaves a key in the field it was typed in when the focus went to the terminal and came back', () => {
    composer.focus();
    const order = guard();
    click(terminalInput, 1000);
    click(composer, 1100);
    const late = key({ key: 'z' }, 990);
    composer.dispatchEvent(late);
    expect(late.defaultPrevented).toBe(false);
    // Typed in the terminal between the clicks: the terminal's.
    const between = key({ key: 'Enter' }, 1050);
    composer.dispatchEvent(between);
    expect(between.defaultPrevented).toBe(true);
    expect(sent).toEqual(['\r']);
    order.dispose();
  });

  it('gives the composer a key typed there before a click on another field that arrives in that field', () => {
    document.body.insertAdjacentHTML('beforeend', '<input id="title" type="text">');
    const title = document.getElementById('title') as HTMLInputElement;
    composer.focus();
    const order = guard();
    click(title, 1000);
    const late = key({ key: 'q' }, 990);
    title.dispatchEvent(late);
    expect(late.defaultPrevented).toBe(true);
    const typed = key({ key: 'w' }, 1010);
    title.dispatchEvent(typed);
    expect(typed.defaultPrevented).toBe(false);
    expect(composer.value).toBe('q');
    expect(sent).toEqual([]);
    order.dispose();
  });

  it('turns the keys a person may press while leaving the terminal into its bytes', () => {
    const cases: [Partial<KeyboardEvent>, string | null][] = [
      [{ key: 'q' }, 'q'],
      [{ key: 'é' }, 'é'],
      [{ key: 'Enter' }, '\r'],
      [{ key: 'Backspace' }, '\x7f'],
      [{ key: 'ArrowDown' }, '\x1b[B'],
      [{ key: 'c', ctrlKey: true }, '\x03'],
      [{ key: 'F5' }, null],
      [{ key: 'v', metaKey: true }, null],
    ];
    for (const [event, bytes] of cases) {
      expect(keyBytes({ ctrlKey: false, altKey: false, metaKey: false, key: '', ...event })).toBe(bytes);
    }
  });
});
