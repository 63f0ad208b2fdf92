import { afterEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge } from '../test/fakeBridge';
import { memoryStores } from '../test/memoryStores';
import { createFileStore } from './fileStore';
import { setBridge } from './ipc';

describe('createFileStore in the desktop', () => {
  it('loads its file once, on first use, with automatic saving', async () => {
    const { answer } = memoryStores();
    const bridge = new FakeBridge(answer);
    setBridge(bridge);

    const store = createFileStore('settings.json');
    expect(bridge.calls).toEqual([]);
    await Promise.all([store.get('a'), store.set('b', '1'), store.remove('c')]);

    const loads = bridge.calls.filter((c) => c.cmd === 'plugin:store|load');
    expect(loads).toEqual([{ cmd: 'plugin:store|load', args: { path: 'settings.json', autoSave: true } }]);
  });

  it('shows a value written through one adapter to another adapter of the same file', async () => {
    setBridge(new FakeBridge(memoryStores().answer));
    const channels = createFileStore('updates.json');
    const checker = createFileStore('updates.json');

    await channels.set('zentravo.desktop.updateChannel', 'nightly');
    expect(await checker.get('zentravo.desktop.updateChannel')).toBe('nightly');
    await checker.remove('zentravo.desktop.updateChannel');
    expect(await channels.get('zentravo.desktop.updateChannel')).toBeNull();
  });

  it.each([
    ['a number', 3],
    ['an object', { preset: 'test' }],
    ['null', null],
  ])('gives none for a stored value that is %s', async (_, value) => {
    setBridge(new FakeBridge(memoryStores({ 'auth.json': { k: value } }).answer));
    expect(await createFileStore('auth.json').get('k')).toBeNull();
  });

  it('passes a failed load to the caller and tries again on the next call', async () => {
    const { answer } = memoryStores({ 'settings.json': { k: 'v' } });
    let refuse = true;
    setBridge(
      new FakeBridge((cmd, args) =>
        refuse && cmd === 'plugin:store|load' ? Promise.reject('disk is full') : answer(cmd, args),
      ),
    );
    const store = createFileStore('settings.json');

    await expect(store.get('k')).rejects.toThrow('disk is full');
    refuse = false;
    expect(await store.get('k')).toBe('v');
  });
});

describe('createFileStore in a plain browser', () => {
  afterEach(() => {
    vi.restoreAllMocks();
    window.localStorage.clear();
  });

  it('keeps each key under the file name and a colon', async () => {
    const store = createFileStore('settings.json');
    await store.set('zentravo.desktop.environment', '{"preset":"test"}');

    expect(window.localStorage.getItem('settings.json:zentravo.desktop.environment')).toBe('{"preset":"test"}');
    expect(await store.get('zentravo.desktop.environment')).toBe('{"preset":"test"}');
    await store.remove('zentravo.desktop.environment');
    expect(window.localStorage.length).toBe(0);
  });

  it.each(['getItem', 'setItem', 'removeItem'] as const)('swallows a storage error from %s', async (method) => {
    vi.spyOn(Storage.prototype, method).mockImplementation(() => {
      throw new DOMException('quota', 'QuotaExceededError');
    });
    const store = createFileStore('settings.json');

    await expect(store.get('k')).resolves.toBeNull();
    await expect(store.set('k', 'v')).resolves.toBeUndefined();
    await expect(store.remove('k')).resolves.toBeUndefined();
  });
});
