import { afterEach, describe, expect, it } from 'vitest';
import { FakeBridge } from '../../test/fakeBridge';
import { setBridge } from '../ipc';
import { ask, confirm } from './dialog';

afterEach(() => setBridge(null));

describe('questions', () => {
  it.each([
    ['ask, Yes clicked', ask, {}, 'Yes', ['Yes', 'No'], true],
    ['ask, closed', ask, {}, 'No', ['Yes', 'No'], false],
    ['confirm, OK clicked', confirm, {}, 'OK', ['OK', 'Cancel'], true],
    [
      'confirm with own labels',
      confirm,
      { okLabel: 'Delete', cancelLabel: 'Keep' },
      'Delete',
      ['Delete', 'Keep'],
      true,
    ],
    [
      'confirm with own labels, kept',
      confirm,
      { okLabel: 'Delete', cancelLabel: 'Keep' },
      'Keep',
      ['Delete', 'Keep'],
      false,
    ],
  ] as const)('%s', async (_, show, options, clicked, buttons, expected) => {
    const bridge = new FakeBridge(async () => clicked);
    setBridge(bridge);

    await expect(show('Remove it?', options)).resolves.toBe(expected);
    expect(bridge.calls[0]!.args.buttons).toEqual(buttons);
  });

  it('refuses two equal labels, whose answers could not be told apart', async () => {
    setBridge(new FakeBridge(async () => 'Go'));
    await expect(confirm('Go?', { okLabel: 'Go', cancelLabel: 'Go' })).rejects.toThrow(/two different/);
  });
});
