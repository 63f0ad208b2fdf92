import { isDesktop } from './ipc';
import { openUrl } from './plugins/opener';

/** Opens a web page in the user's browser: the desktop's opener inside the app, a new tab in a plain browser. */
export async function openInBrowser(url: string): Promise<void> {
  if (isDesktop()) {
    await openUrl(url);
    return;
  }
  // With "noopener" the browser always answers null, opened or not; so the tab is opened plainly, which
  // tells a blocked pop-up from an opened one, and then cut off from this page at once.
  const opened = window.open(url, '_blank');
  if (!opened) throw new Error(`Could not open ${url}`);
  opened.opener = null;
}
