import { describe, expect, it, vi } from 'vitest';
import { buildLine, type LineName } from '../../lib/buildSettings';
import { memoryFileStore } from '../../test/memoryFileStore';
import { CHANNEL_KEY } from './channels';
import { ChannelSignals } from './channelSignals';
import { ChannelStore, STABLE_ONLY } from './channelStore';

function setup(line: LineName, stored?: string) {
  const storage = memoryFileStore(stored === undefined ? {} : { [CHANNEL_KEY]: stored });
  const signals = new ChannelSignals();
  const events: string[] = [];
  signals.onIdentityChanged(() => events.push('identityChanged'));
  signals.onCheckNow((reason) => events.push(`checkNow ${reason}`));
  const readIdentity = vi.fn(async () => ({ line: buildLine(line), productName: 'Zentravo X', version: '1.2.3' }));
  const store = new ChannelStore({ storage, readIdentity, signals, initialLine: buildLine('beta') });
  return { store, storage, signals, events };
}

describe('the channel store', () => {
  it('is not ready and follows the build line default before the identity arrives', () => {
    const { store } = setup('stable');
    expect(store.getSnapshot()).toMatchObject({
      ready: false,
      runningVersion: 'dev',
      channel: 'beta',
      isDefault: true,
    });
  });

  it.each<[string, LineName, string | undefined, string, boolean]>([
    ['nothing stored on beta', 'beta', undefined, 'beta', true],
    ['a stored pull request', 'beta', 'pr-9', 'pr-9', false],
    ['a stored pr-0', 'beta', 'pr-0', 'beta', true],
    ['a stored name that breaks the rule', 'beta', 'Not A Channel', 'beta', true],
    ['a stored channel on the stable line', 'stable', 'pr-9', 'stable', true],
  ])('after loading with %s it follows the resolved channel', async (_, line, stored, channel, isDefault) => {
    const { store } = setup(line, stored);
    await store.load();
    expect(store.getSnapshot()).toMatchObject({
      ready: true,
      line: buildLine(line),
      productName: 'Zentravo X',
      runningVersion: '1.2.3',
      channel,
      isDefault,
    });
  });

  it.each<[string, LineName, string, string]>([
    ['the stable line', 'stable', 'pr-9', STABLE_ONLY],
    ['a channel of no family', 'beta', 'nightly', 'nightly is not a channel the Beta app can follow'],
    ['the stable channel', 'beta', 'stable', 'stable is not a channel the Beta app can follow'],
  ])('refuses a switch on %s and keeps what is stored', async (_, line, channel, message) => {
    const { store, storage, events } = setup(line, 'dev-ada');
    await store.load();
    await expect(store.switchChannel(channel)).rejects.toThrow(message);
    expect(storage.values.get(CHANNEL_KEY)).toBe('dev-ada');
    expect(events).toEqual([]);
  });

  it.each([
    ['a pull request is stored', 'pr-9', 'pr-9', false],
    ['the default deletes the key', 'beta', undefined, true],
  ])('switching: %s, then the checker is asked to check', async (_, channel, kept, isDefault) => {
    const { store, storage, events } = setup('beta', 'dev-ada');
    await store.load();
    await store.switchChannel(channel);
    expect(storage.values.get(CHANNEL_KEY)).toBe(kept);
    expect(store.getSnapshot()).toMatchObject({ channel, isDefault });
    expect(events).toEqual(['identityChanged', 'checkNow channel-switch']);
  });

  it('goes back to the default channel', async () => {
    const { store, storage, events } = setup('beta', 'pr-9');
    await store.load();
    await store.backToDefault();
    expect(storage.values.has(CHANNEL_KEY)).toBe(false);
    expect(store.getSnapshot()).toMatchObject({ channel: 'beta', isDefault: true });
    expect(events).toEqual(['identityChanged', 'checkNow channel-switch']);
  });

  it('reads the followed channel again when another part changes it', async () => {
    const { store, storage, signals } = setup('beta', 'pr-9');
    store.start();
    await vi.waitFor(() => expect(store.getSnapshot().channel).toBe('pr-9'));

    storage.values.delete(CHANNEL_KEY);
    signals.identityChanged();
    await vi.waitFor(() => expect(store.getSnapshot().channel).toBe('beta'));
    store.stop();
  });

  it('lets only the latest of overlapping loads land', async () => {
    const { storage } = setup('beta');
    let answer: (version: string) => void = () => {};
    const readIdentity = vi
      .fn()
      .mockImplementationOnce(
        () =>
          new Promise((resolve) => {
            answer = (version) => resolve({ line: buildLine('beta'), productName: 'P', version });
          }),
      )
      .mockImplementationOnce(async () => ({ line: buildLine('beta'), productName: 'P', version: 'new' }));
    const store = new ChannelStore({
      storage,
      readIdentity,
      signals: new ChannelSignals(),
      initialLine: buildLine('beta'),
    });
    const first = store.load();
    await store.load();
    answer('old');
    await first;
    expect(store.getSnapshot().runningVersion).toBe('new');
  });
});
