import { invoke } from '../ipc';

/** Starts the desktop anew with the arguments it was started with; on success this page goes away. */
export async function relaunch(): Promise<void> {
  await invoke('plugin:process|restart');
}
