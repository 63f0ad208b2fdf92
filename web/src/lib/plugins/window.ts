import { invoke, isDesktop } from '../ipc';

/** Closes the desktop's window as its close box does: running terminals are asked about before it quits. */
export async function closeWindow(): Promise<void> {
  if (!isDesktop()) return;
  await invoke('plugin:window|close');
}
