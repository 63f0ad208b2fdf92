import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge } from '../../test/fakeBridge';
import { setBridge } from '../../lib/ipc';
import { holdDeviceLinkForTransition } from './holds';
import { DeviceLinkController, type LinkInputs } from './linkController';
import type { DeviceLinkStatus } from './status';

const API = 'http://127.0.0.1:8787';

function status(state: string, change: Partial<DeviceLinkStatus> = {}): DeviceLinkStatus {
  return {
    enabled: true,
    state,
    installationId: 'inst',
    deviceId: null,
    deviceName: 'box',
    apiBaseUrl: null,
    userId: null,
    platform: 'linux',
    appLine: 'beta',
    appVersion: '0.1.0',
    terminals: false,
    lastError: null,
    connectedAt: null,
    lastHeartbeatAt: null,
    nextAttemptAt: null,
    attempt: 0,
    ...change,
  };
}

function signedIn(user: string, token = `tok-${user}`): LinkInputs {
  return { principalKey: JSON.stringify([API, user]), apiBaseUrl: API, accessToken: token, channel: null };
}
const SIGNED_OUT: LinkInputs = { principalKey: null, apiBaseUrl: API, accessToken: null, channel: null };

let bridge: FakeBridge;
let failBind = false;
let controller: DeviceLinkController;

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
const linkCalls = () =>
  bridge.calls
    .filter((c) => c.cmd !== 'device_link_status')
    .map((c) => (c.cmd === 'device_link_bind_principal' ? `bind ${c.args.accessToken as string}` : c.cmd));

beforeEach(() => {
  failBind = false;
  bridge = new FakeBridge(async (cmd, args) => {
    if (cmd === 'device_link_bind_principal') {
      if (failBind) throw 'could not reach the backend: refused';
      return status('connecting', { userId: String(args.accessToken) });
    }
    if (cmd === 'device_link_set_enabled')
      return status(args.enabled ? 'signedOut' : 'disabled', { enabled: Boolean(args.enabled) });
    return status('signedOut');
  });
  setBridge(bridge);
  vi.spyOn(console, 'error').mockImplementation(() => {});
  controller = new DeviceLinkController();
  controller.start();
});

afterEach(() => {
  controller.stop();
  vi.restoreAllMocks();
});

describe('binding the link to the account', () => {
  it('binds once per account and clears once on sign-out', async () => {
    controller.setInputs(signedIn('ann'));
    await flush();
    controller.setInputs({ ...signedIn('ann'), channel: null });
    await flush();
    controller.setInputs(SIGNED_OUT);
    await flush();
    controller.setInputs({ ...SIGNED_OUT, apiBaseUrl: 'http://localhost:3000' });
    await flush();

    expect(linkCalls()).toEqual(['bind tok-ann', 'device_link_clear_principal']);
    expect(bridge.calls.find((c) => c.cmd === 'device_link_bind_principal')!.args).toEqual({
      apiBaseUrl: API,
      accessToken: 'tok-ann',
      channel: null,
    });
  });

  it('binds again with the same account when the desktop reports the link signed out', async () => {
    controller.setInputs(signedIn('ann'));
    await flush();
    bridge.emit('device-link://status', status('online'));
    bridge.emit('device-link://status', status('signedOut'));
    await flush();

    expect(linkCalls()).toEqual(['bind tok-ann', 'bind tok-ann']);
    expect(controller.getState().status?.state).toBe('connecting');
  });

  it('waits while a transition holds the link and binds the new account when the last hold ends', async () => {
    controller.setInputs(signedIn('ann'));
    await flush();
    const first = await holdDeviceLinkForTransition();
    const second = await holdDeviceLinkForTransition();
    controller.setInputs(signedIn('bob'));
    await flush();
    first();
    first();
    await flush();
    expect(linkCalls()).toEqual(['bind tok-ann', 'device_link_clear_principal', 'device_link_clear_principal']);

    second();
    await flush();
    expect(linkCalls().at(-1)).toBe('bind tok-bob');
  });

  it('keeps the bound account after a failed bind and tries again on the next change', async () => {
    failBind = true;
    controller.setInputs(signedIn('ann'));
    await flush();
    bridge.emit('device-link://status', status('disabled'));
    await flush();
    expect(linkCalls()).toEqual(['bind tok-ann', 'bind tok-ann']);
    expect(console.error).toHaveBeenCalledWith('[device link] could not bind', expect.anything());

    failBind = false;
    controller.setInputs(signedIn('ann', 'tok-new'));
    await flush();
    expect(linkCalls().at(-1)).toBe('bind tok-new');
  });

  it('binds for the account that is current once a bind that was overtaken ends', async () => {
    controller.setInputs(signedIn('ann'));
    controller.setInputs(signedIn('bob'));
    await flush();
    await flush();
    expect(linkCalls()).toEqual(['bind tok-ann', 'bind tok-bob']);
  });

  it('reconnects a revoked device by switching remote control on and binding afresh', async () => {
    controller.setInputs(signedIn('ann'));
    await flush();
    bridge.emit('device-link://status', status('revoked'));
    await flush();
    await controller.reconnect();
    await flush();
    expect(linkCalls()).toEqual(['bind tok-ann', 'device_link_set_enabled', 'bind tok-ann']);
  });
});

it('listens once after being stopped and started again before its subscription completed', async () => {
  const again = new DeviceLinkController();
  again.start();
  again.stop();
  again.start();
  await flush();
  expect([...bridge.listeners.values()].filter((l) => l.event === 'device-link://status')).toHaveLength(2);
  again.stop();
  await flush();
  expect([...bridge.listeners.values()].filter((l) => l.event === 'device-link://status')).toHaveLength(1);
});
