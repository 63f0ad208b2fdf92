// The desktop's persistent key-value stores: JSON files in the app's data folder, one native store per
// file name for the whole process, so every part of the page that loads "settings.json" sees the same data.
import { z } from 'zod';
import { invoke } from '../ipc';

export interface NativeStore {
  /** `undefined` when the key is absent. */
  get: (key: string) => Promise<unknown>;
  set: (key: string, value: unknown) => Promise<void>;
  /** True when the key was there. */
  delete: (key: string) => Promise<boolean>;
  has: (key: string) => Promise<boolean>;
  keys: () => Promise<string[]>;
  /** Writes the file now (an auto-saving store also writes shortly after each change). */
  save: () => Promise<void>;
  /** Replaces what the store holds with what the file holds. */
  reload: () => Promise<void>;
}

const resourceId = z.number().int().nonnegative();
const lookup = z.object({ exists: z.boolean(), value: z.unknown().optional() });

class StoreHandle implements NativeStore {
  constructor(private readonly rid: number) {}

  async get(key: string): Promise<unknown> {
    const found = await invoke('plugin:store|get', { rid: this.rid, key }, lookup);
    return found.exists ? found.value : undefined;
  }

  async set(key: string, value: unknown): Promise<void> {
    // The wire carries JSON, which has no `undefined`: store it as null rather than dropping the key.
    await invoke('plugin:store|set', { rid: this.rid, key, value: value === undefined ? null : value });
  }

  delete(key: string): Promise<boolean> {
    return invoke('plugin:store|delete', { rid: this.rid, key }, z.boolean());
  }

  has(key: string): Promise<boolean> {
    return invoke('plugin:store|has', { rid: this.rid, key }, z.boolean());
  }

  keys(): Promise<string[]> {
    return invoke('plugin:store|keys', { rid: this.rid }, z.array(z.string()));
  }

  async save(): Promise<void> {
    await invoke('plugin:store|save', { rid: this.rid });
  }

  async reload(): Promise<void> {
    await invoke('plugin:store|reload', { rid: this.rid });
  }
}

/**
 * Opens the store kept in `fileName` (a plain name such as "settings.json"). A second load of the same
 * name reaches the same native store; `autoSave` (on unless turned off) writes the file shortly after
 * each change.
 */
export async function loadStore(fileName: string, options?: { autoSave?: boolean }): Promise<NativeStore> {
  const rid = await invoke('plugin:store|load', { path: fileName, autoSave: options?.autoSave ?? true }, resourceId);
  return new StoreHandle(rid);
}
