import { describe, expect, it, vi } from 'vitest';
import { pointer } from '../../test/channelPointer';
import { fetchChannelList, fetchChannelPointer } from './downloadServer';

const BASE = 'https://dl.example';

function answering(status: number, body: unknown) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  return vi.fn(async (_url: string, _init?: RequestInit) => new Response(status === 204 ? null : text, { status }));
}

describe('the channel list', () => {
  it('asks for JSON without caching and keeps the valid entries, counting the others', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const transport = answering(200, {
      channels: [pointer(), { channel: 'pr-1' }, pointer({ channel: 'pr-2', kind: 'pr' })],
    });

    const list = await fetchChannelList(BASE, transport);

    expect(list.map((p) => p.channel)).toEqual(['beta', 'pr-2']);
    expect(transport).toHaveBeenCalledWith(`${BASE}/api/channels`, {
      headers: { accept: 'application/json' },
      cache: 'no-store',
    });
    expect(warn).toHaveBeenCalledWith(`[channels] ignored 1 invalid pointer(s) from ${BASE}`);
    warn.mockRestore();
  });

  it.each([
    ['a failing status', answering(503, 'down'), `Channel list failed (HTTP 503) from ${BASE}`],
    ['a body without a list', answering(200, { channels: {} }), `Channel list payload from ${BASE} is malformed`],
    ['a body that is not JSON', answering(200, '<html>'), `Channel list payload from ${BASE} is malformed`],
  ])('refuses %s', async (_, transport, message) => {
    await expect(fetchChannelList(BASE, transport)).rejects.toThrow(message);
  });
});

describe('one channel', () => {
  it('encodes the name into the address and reads the pointer', async () => {
    const transport = answering(200, pointer({ channel: 'dev-ada', kind: 'dev' }));
    expect((await fetchChannelPointer(BASE, 'dev-ada', transport))?.channel).toBe('dev-ada');
    expect(transport.mock.calls[0]?.[0]).toBe(`${BASE}/api/channels/dev-ada`);
  });

  it('gives none for a channel the server no longer publishes', async () => {
    expect(await fetchChannelPointer(BASE, 'pr-9', answering(404, 'gone'))).toBeNull();
  });

  it.each([
    ['a name that breaks the rule, before asking', 'PR 9', answering(200, pointer()), 'Invalid channel name: PR 9'],
    ['another failing status', 'pr-9', answering(500, 'oops'), 'Channel pr-9 lookup failed (HTTP 500)'],
    ['a malformed pointer', 'pr-9', answering(200, { channel: 'pr-9' }), 'Channel pr-9 pointer is malformed'],
  ])('fails on %s', async (_, name, transport, message) => {
    await expect(fetchChannelPointer(BASE, name, transport)).rejects.toThrow(message);
    if (name === 'PR 9') expect(transport).not.toHaveBeenCalled();
  });
});
