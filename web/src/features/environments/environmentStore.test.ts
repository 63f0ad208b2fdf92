import { describe, expect, it, vi } from 'vitest';
import { EnvironmentStore, type LinkSource, type SettingsStorage } from './environmentStore';

const KEY = 'zentravo.desktop.environment';

function memoryStorage(initial: Record<string, string> = {}): SettingsStorage & { data: Record<string, string> } {
  const data = { ...initial };
  return {
    data,
    get: async (key) => data[key] ?? null,
    set: async (key, value) => {
      data[key] = value;
    },
  };
}

function fakeLinks(initial: string | null = null): LinkSource & { send: (url: string) => void } {
  const handlers = new Set<(url: string) => void>();
  return {
    getInitialUrl: async () => initial,
    subscribe: (handler) => {
      handlers.add(handler);
      return () => handlers.delete(handler);
    },
    send: (url) => handlers.forEach((handler) => handler(url)),
  };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

async function started(storage: SettingsStorage, links: LinkSource | null = null) {
  const log = vi.fn();
  const store = new EnvironmentStore({ storage, defaultPreset: 'production', links, log });
  store.start();
  await settle();
  return { store, log };
}

describe('EnvironmentStore', () => {
  it.each([
    ['nothing stored', {}, 'production'],
    ['a stored preset', { [KEY]: '{"preset":"local"}' }, 'local'],
    ['a stored custom origin', { [KEY]: '{"preset":"custom","apiBaseUrl":"http://127.0.0.1:8787"}' }, '127.0.0.1_8787'],
    [
      'a stored origin outside the allowed hosts',
      { [KEY]: '{"preset":"custom","apiBaseUrl":"https://evil.io"}' },
      'production',
    ],
  ])('becomes ready with %s', async (_, data, scope) => {
    const storage = memoryStorage(data);
    const { store } = await started(storage);
    expect(store.getState()).toMatchObject({ ready: true, environment: { scope } });
    expect(storage.data).toEqual(data);
  });

  it('becomes ready with the default backend when settings.json cannot be read, and says so', async () => {
    const failure = new Error('store file is not valid JSON');
    const { store, log } = await started({ get: () => Promise.reject(failure), set: async () => {} });
    expect(store.getState()).toMatchObject({ ready: true, environment: { scope: 'production' } });
    expect(log).toHaveBeenCalledWith(expect.stringContaining('settings.json'), failure);
  });

  it('stores a selection before making it current, and keeps the old one when the write fails', async () => {
    const storage = memoryStorage();
    const { store } = await started(storage);
    await store.setSelection({ preset: 'custom', apiBaseUrl: 'http://localhost:3000' });
    expect(JSON.parse(storage.data[KEY]!)).toEqual({ preset: 'custom', apiBaseUrl: 'http://localhost:3000' });
    expect(store.getState().environment.label).toBe('localhost:3000');

    storage.set = () => Promise.reject(new Error('disk full'));
    await expect(store.setSelection({ preset: 'test' })).rejects.toThrow('disk full');
    expect(store.getState().environment.scope).toBe('localhost_3000');
  });

  it('opens the sheet for environment links, from the start and later, and ignores other links', async () => {
    const links = fakeLinks('zentravo-desktop-beta://env?preset=TEST');
    const { store } = await started(memoryStorage(), links);
    expect(store.getState()).toMatchObject({ sheetOpen: true, pendingLink: { preset: 'test' } });

    store.clearPendingLink();
    store.closeSheet();
    links.send('zentravo-desktop-beta://preview?channel=pr-1');
    links.send('zentravo-desktop-beta://auth/callback?code=x');
    expect(store.getState()).toMatchObject({ sheetOpen: false, pendingLink: null });

    links.send('zentravo-desktop-beta://env?origin=https://a.vercel.app');
    expect(store.getState()).toMatchObject({
      sheetOpen: true,
      pendingLink: { preset: 'custom', origin: 'https://a.vercel.app' },
    });
    expect(store.getState().environment.scope).toBe('production');

    store.stop();
    store.closeSheet();
    links.send('zentravo-desktop-beta://env?preset=local');
    expect(store.getState().sheetOpen).toBe(false);
  });

  it('toggles the sheet without forgetting the link that asked for it', async () => {
    const links = fakeLinks('zentravo-desktop-beta://env?preset=local');
    const { store } = await started(memoryStorage(), links);
    store.toggleSheet();
    expect(store.getState()).toMatchObject({ sheetOpen: false, pendingLink: { preset: 'local' } });
    store.toggleSheet();
    expect(store.getState().sheetOpen).toBe(true);
  });
});
