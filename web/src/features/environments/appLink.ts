import { type PresetName, isPresetName } from './presets';

export type AppLink =
  | { kind: 'environment'; preset: PresetName }
  | { kind: 'environment'; preset: 'custom'; origin: string }
  | { kind: 'preview'; channel: string };

const CHANNEL_NAME = /^[a-z0-9-]{1,40}$/;

/**
 * The path a link names, whichever way it was written: a web address keeps its path, while on the app's
 * own scheme the first word sits where a host would be (zentravo-desktop-beta://env gives "env").
 */
export function appLinkPath(url: URL): string {
  const raw = url.protocol === 'http:' || url.protocol === 'https:' ? url.pathname : url.host + url.pathname;
  return raw.replace(/^\/+|\/+$/g, '');
}

/** Reads a deep link that asks to switch the backend or to preview a channel; anything else gives null. */
export function parseAppLink(text: string): AppLink | null {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  const path = appLinkPath(url);
  const query = url.searchParams;
  if (path === 'env') {
    const preset = (query.get('preset') ?? '').trim().toLowerCase();
    if (isPresetName(preset)) return { kind: 'environment', preset };
    // The origin is checked only when the person applies it, so the sheet can show what was refused.
    const origin = (query.get('origin') ?? '').trim();
    return origin ? { kind: 'environment', preset: 'custom', origin } : null;
  }
  if (path === 'preview') {
    const channel = (query.get('channel') ?? '').trim();
    return CHANNEL_NAME.test(channel) ? { kind: 'preview', channel } : null;
  }
  return null;
}
