// The download server's two answers: every channel's pointer, and one channel's pointer.
import { z } from 'zod';
import { defaultTransport, type HttpTransport } from '../../lib/restClient';
import { type ChannelPointer, channelPointerSchema, isChannelName } from './channels';

const REQUEST: RequestInit = { headers: { accept: 'application/json' }, cache: 'no-store' };

// The list's entries are checked one by one below, so one bad pointer cannot hide the others.
const channelListSchema = z.object({ channels: z.array(z.unknown()) });

/** Every valid pointer the server lists; entries that fail the pointer check are left out and counted. */
export async function fetchChannelList(
  base: string,
  transport: HttpTransport = defaultTransport,
): Promise<ChannelPointer[]> {
  const response = await transport(`${base}/api/channels`, REQUEST);
  if (!response.ok) throw new Error(`Channel list failed (HTTP ${response.status}) from ${base}`);
  const list = channelListSchema.safeParse(await response.json().catch(() => null));
  if (!list.success) throw new Error(`Channel list payload from ${base} is malformed`);
  const pointers: ChannelPointer[] = [];
  let ignored = 0;
  for (const entry of list.data.channels) {
    const parsed = channelPointerSchema.safeParse(entry);
    if (parsed.success) pointers.push(parsed.data);
    else ignored++;
  }
  // One bad entry must not hide the others; the console keeps the trace for whoever publishes them.
  if (ignored > 0) console.warn(`[channels] ignored ${ignored} invalid pointer(s) from ${base}`);
  return pointers;
}

/** The channel's pointer, or null when the server no longer publishes it. */
export async function fetchChannelPointer(
  base: string,
  name: string,
  transport: HttpTransport = defaultTransport,
): Promise<ChannelPointer | null> {
  if (!isChannelName(name)) throw new Error(`Invalid channel name: ${name}`);
  const response = await transport(`${base}/api/channels/${encodeURIComponent(name)}`, REQUEST);
  if (response.status === 404) return null;
  if (!response.ok) throw new Error(`Channel ${name} lookup failed (HTTP ${response.status})`);
  const parsed = channelPointerSchema.safeParse(await response.json().catch(() => null));
  if (!parsed.success) throw new Error(`Channel ${name} pointer is malformed`);
  return parsed.data;
}
