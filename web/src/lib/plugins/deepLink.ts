import { z } from 'zod';
import { invoke, listen } from '../ipc';

const urls = z.array(z.string());

/** The app's own-scheme links the desktop was started with, or `null` when there were none. */
export function getCurrent(): Promise<string[] | null> {
  return invoke('plugin:deep-link|get_current', {}, urls.nullable());
}

/** Calls `handler` with the links each later launch hands over; the returned function stops it. */
export function onOpenUrl(handler: (urls: string[]) => void): Promise<() => void> {
  return listen('deep-link://new-url', handler, urls);
}
