import { useEffect, useState } from 'react';
import { isDesktop } from '../../../lib/ipc';
import { homeDir } from '../../../lib/plugins/path';

/** The user's home folder, asked once; null outside the desktop or when the desktop could not say. */
export function useHomeDirectory(): string | null {
  const [home, setHome] = useState<string | null>(null);
  useEffect(() => {
    if (!isDesktop()) return;
    let live = true;
    homeDir().then(
      (path) => live && setHome(path),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  return home;
}
