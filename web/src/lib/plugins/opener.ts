import { invoke } from '../ipc';

/** Opens `url` in the user's default browser; the desktop refuses addresses outside its opener scope. */
export async function openUrl(url: string): Promise<void> {
  await invoke('plugin:opener|open_url', { url });
}
