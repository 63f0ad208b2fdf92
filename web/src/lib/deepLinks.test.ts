import { describe, expect, it, vi } from 'vitest';
import { createDeepLinkSource, DeepLinkHub, type DeepLinkPlugin } from './deepLinks';

function fakePlugin(openedWith: string[] | null = null) {
  let deliver: (urls: string[]) => void = () => {};
  let completeRegistration: () => void = () => {};
  const stop = vi.fn();
  let immediate = true;
  const plugin: DeepLinkPlugin = {
    getCurrent: async () => openedWith,
    onOpenUrl: vi.fn((handler: (urls: string[]) => void) => {
      deliver = handler;
      if (immediate) return Promise.resolve(stop);
      return new Promise<() => void>((resolve) => {
        completeRegistration = () => resolve(stop);
      });
    }),
  };
  return {
    plugin,
    stop,
    open: (...urls: string[]) => deliver(urls),
    holdRegistration: () => {
      immediate = false;
    },
    completeRegistration: () => completeRegistration(),
  };
}

describe('deep-link source', () => {
  it.each([
    [
      'the first of several',
      ['zentravo-desktop-beta://env?preset=test', 'zentravo-desktop-beta://preview'],
      'zentravo-desktop-beta://env?preset=test',
    ],
    ['none', null, null],
    ['none from an empty list', [], null],
  ])('gives %s as the initial URL', async (_, openedWith, initial) => {
    const source = createDeepLinkSource(new DeepLinkHub(fakePlugin(openedWith).plugin, () => true));
    expect(await source.getInitialUrl()).toBe(initial);
  });

  it('offers each URL to the pending sign-in once, and hands on only what it declines', async () => {
    const fake = fakePlugin();
    const hub = new DeepLinkHub(fake.plugin, () => true);
    const claim = vi.fn((url: string) => url.includes('auth/callback'));
    hub.setClaim(claim);
    const environment = vi.fn();
    const signIn = vi.fn();
    createDeepLinkSource(hub).subscribe(environment);
    createDeepLinkSource(hub).subscribe(signIn);
    await Promise.resolve();

    fake.open('zentravo-desktop-beta://auth/callback?code=1', 'zentravo-desktop-beta://env?preset=local');

    expect(claim).toHaveBeenCalledTimes(2);
    expect(environment.mock.calls).toEqual([['zentravo-desktop-beta://env?preset=local']]);
    expect(signIn.mock.calls).toEqual([['zentravo-desktop-beta://env?preset=local']]);
    expect(fake.plugin.onOpenUrl).toHaveBeenCalledTimes(1);
  });

  it('ends a registration that was still on its way once it completes', async () => {
    const fake = fakePlugin();
    fake.holdRegistration();
    const hub = new DeepLinkHub(fake.plugin, () => true);
    const handler = vi.fn();

    const end = createDeepLinkSource(hub).subscribe(handler);
    end();
    expect(fake.stop).not.toHaveBeenCalled();
    fake.completeRegistration();
    await vi.waitFor(() => expect(fake.stop).toHaveBeenCalledTimes(1));
    fake.open('zentravo-desktop-beta://env?preset=test');
    expect(handler).not.toHaveBeenCalled();
  });

  it('stays silent in a plain browser', async () => {
    const fake = fakePlugin(['zentravo-desktop-beta://env?preset=test']);
    const source = createDeepLinkSource(new DeepLinkHub(fake.plugin, () => false));

    expect(await source.getInitialUrl()).toBeNull();
    source.subscribe(() => {})();
    expect(fake.plugin.onOpenUrl).not.toHaveBeenCalled();
  });
});
