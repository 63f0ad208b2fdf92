// Destructive terminal actions ask first: natively in the desktop, with the browser's own box elsewhere.
import { isDesktop } from '../../../lib/ipc';
import { confirm } from '../../../lib/plugins/dialog';

// `destructive` marks an action that stops or drops something (a running agent, a saved session, a record):
// the box then answers Return with Cancel.
export async function confirmAction(
  message: string,
  title: string,
  okLabel: string,
  { destructive = false }: { destructive?: boolean } = {},
): Promise<boolean> {
  if (!isDesktop()) return window.confirm(message);
  return confirm(message, { title, kind: 'warning', okLabel, cancelLabel: 'Cancel', destructive });
}
