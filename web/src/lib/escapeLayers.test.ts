import { afterEach, describe, expect, it } from 'vitest';
import { addEscapeLayer } from './escapeLayers';

describe('Escape and the layers drawn over the page', () => {
  const removers: (() => void)[] = [];
  afterEach(() => {
    for (const remove of removers.splice(0)) remove();
    document.body.innerHTML = '';
  });

  it('closes only the newest open layer and never reaches the field that has the focus', () => {
    document.body.innerHTML = '<textarea id="terminal"></textarea>';
    const field = document.getElementById('terminal') as HTMLTextAreaElement;
    const reached: string[] = [];
    field.addEventListener('keydown', (event) => reached.push(event.key), true);
    const closed: string[] = [];
    const press = (init: KeyboardEventInit = {}) => {
      const event = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true, ...init });
      field.dispatchEvent(event);
      return event.defaultPrevented;
    };

    const popover = addEscapeLayer(() => closed.push('popover'));
    const dialog = addEscapeLayer(() => closed.push('dialog'));
    removers.push(popover, dialog);
    expect(press()).toBe(true);
    expect(closed).toEqual(['dialog']);
    dialog();
    expect(press()).toBe(true);
    expect(closed).toEqual(['dialog', 'popover']);
    expect(reached).toEqual([]);

    // An input method's Escape, and any other key, is the field's.
    expect(press({ isComposing: true })).toBe(false);
    expect(press({ key: 'q' })).toBe(false);
    expect(reached).toEqual(['Escape', 'q']);

    // With every layer gone Escape is the field's again.
    popover();
    expect(press()).toBe(false);
    expect(closed).toEqual(['dialog', 'popover']);
    expect(reached).toEqual(['Escape', 'q', 'Escape']);
  });
});
