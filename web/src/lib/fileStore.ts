import { z } from 'zod';
import { isDesktop } from './ipc';
import { loadStore, type NativeStore } from './plugins/store';

/** Text values kept under keys in one of the front end's store files. */
export interface FileStore {
  /** The stored text, or null when the key is absent or holds something other than text. */
  get: (key: string) => Promise<string | null>;
  set: (key: string, value: string) => Promise<void>;
  remove: (key: string) => Promise<void>;
}

/**
 * One adapter per module that uses the file. In the desktop every adapter of a file ends at the one
 * native store of that file, so a value written through one is read through any other; in a plain
 * browser the page's local storage stands in, under the file name and ":" before each key.
 */
export function createFileStore(fileName: string): FileStore {
  return isDesktop() ? desktopFileStore(fileName) : browserFileStore(fileName);
}

// Another app version may have kept something else under a key; to this one it reads as absent.
const storedText = z.string().nullable().catch(null);

function desktopFileStore(fileName: string): FileStore {
  let loading: Promise<NativeStore> | null = null;
  const store = (): Promise<NativeStore> => {
    // The load starts on first use and every later call shares it; a failed load is tried again next time.
    loading ??= loadStore(fileName, { autoSave: true }).catch((error: unknown) => {
      loading = null;
      throw error;
    });
    return loading;
  };
  return {
    async get(key) {
      return storedText.parse(await (await store()).get(key));
    },
    async set(key, value) {
      await (await store()).set(key, value);
    },
    async remove(key) {
      await (await store()).delete(key);
    },
  };
}

function browserFileStore(fileName: string): FileStore {
  const name = (key: string) => `${fileName}:${key}`;
  // A preview without storage (private mode, a full quota) still runs; it just forgets.
  return {
    async get(key) {
      try {
        return window.localStorage.getItem(name(key));
      } catch {
        return null;
      }
    },
    async set(key, value) {
      try {
        window.localStorage.setItem(name(key), value);
      } catch {
        /* forgotten on purpose */
      }
    },
    async remove(key) {
      try {
        window.localStorage.removeItem(name(key));
      } catch {
        /* forgotten on purpose */
      }
    },
  };
}
