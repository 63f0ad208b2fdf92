import { z } from 'zod';
import { invoke } from '../ipc';

/** The user's home folder, as an absolute path. */
export function homeDir(): Promise<string> {
  return invoke('plugin:path|resolve_directory', { directory: 'home' }, z.string().min(1));
}
