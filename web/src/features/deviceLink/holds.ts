// Holds that keep the device link closed while a sign-out, an environment switch or a restart runs. One
// count for the whole page: the link is bound again only when the last hold is released.
import { invoke, isDesktop } from '../../lib/ipc';

type HoldListener = (held: boolean) => void;

let count = 0;
const listeners = new Set<HoldListener>();

function announce(): void {
  const held = count > 0;
  for (const listener of [...listeners]) listener(held);
}

export function isDeviceLinkHeld(): boolean {
  return count > 0;
}

export function onDeviceLinkHoldChange(listener: HoldListener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** Closes the link until the returned release is called; releasing twice counts once. */
export async function holdDeviceLinkForTransition(): Promise<() => void> {
  count += 1;
  announce();
  if (isDesktop()) {
    try {
      await invoke('device_link_clear_principal');
    } catch {
      console.error('[device link] could not close the link before the transition');
    }
  }
  let released = false;
  return () => {
    if (released) return;
    released = true;
    count -= 1;
    announce();
  };
}
