import { isDesktop } from './ipc';
import { openUrl } from './plugins/opener';

/** Opens a web page in the user's browser: the desktop's opener inside the app, a new tab in a plain browser. */
export async function openInBrowser(url: string): Promise<void> {
  if (isDesktop()) {
    await openUrl(url);
    return;
  }
  if (!window.open(url, '_blank', 'noopener')) throw new Error(`Could not open ${url}`);
}
