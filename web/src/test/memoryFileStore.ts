import type { FileStore } from '../lib/fileStore';

/** A store file in memory; `values` shows what the file would hold. */
export function memoryFileStore(initial: Record<string, string> = {}): FileStore & { values: Map<string, string> } {
  const values = new Map(Object.entries(initial));
  return {
    values,
    get: async (key) => values.get(key) ?? null,
    set: async (key, value) => void values.set(key, value),
    remove: async (key) => void values.delete(key),
  };
}
