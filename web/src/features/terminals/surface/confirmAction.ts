// Destructive terminal actions ask first: natively in the desktop, with the browser's own box elsewhere.
import { isDesktop } from '../../../lib/ipc';
import { confirm } from '../../../lib/plugins/dialog';

export async function confirmAction(message: string, title: string, okLabel: string): Promise<boolean> {
  if (!isDesktop()) return window.confirm(message);
  return confirm(message, { title, kind: 'warning', okLabel, cancelLabel: 'Cancel' });
}
