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
  const click = (target: Element, at: number) => {
    target.dispatchEvent(made(new MouseEvent('pointerdown', { bubbles: true }), at));
    (target as HTMLElement).focus();
  };

  it('gives the field a click focused the terminal key that was made after the click but came first', () => {
    const order = guard();
    composer.dispatchEvent(made(new MouseEvent('pointermove', { bubbles: true }), 990));
    order.terminalKey({ timeStamp: 1010 });
    order.terminalInput('s');
    expect(sent).toEqual([]);
    click(composer, 1000);
    vi.advanceTimersByTime(0);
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
    order.terminalKey({ timeStamp: 1000 });
    order.terminalInput('a');
    expect(sent).toEqual(['a']);

    pane.dispatchEvent(made(new MouseEvent('pointermove', { bubbles: true }), 1001));
    order.terminalKey({ timeStamp: 1002 });
    order.terminalInput('b');
    click(composer, 1003);
    vi.advanceTimersByTime(0);
    expect(sent).toEqual(['a', 'b']);
    expect(inserted).toEqual([]);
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
