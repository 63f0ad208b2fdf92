// The chosen backend for the whole window, read through `useEnvironment`. The outermost store: it survives
// every sign-in change, and everything that talks to a backend asks it for the origin and the scope.
import { createContext, type ReactNode, useContext, useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import { readBuildSettings } from '../../lib/buildSettings';
import { createDeepLinkSource } from '../../lib/deepLinks';
import { createFileStore } from '../../lib/fileStore';
import { type EnvironmentLink, EnvironmentStore } from './environmentStore';
import type { EnvironmentSelection, ResolvedEnvironment } from './selection';

export type { EnvironmentSelection } from './selection';
export type { EnvironmentLink } from './environmentStore';

export interface EnvironmentState extends ResolvedEnvironment {
  ready: boolean;
  /** No build lifts the host rule for custom origins today. */
  allowAnyOrigin: boolean;
  setSelection: (selection: EnvironmentSelection) => Promise<void>;
  sheetOpen: boolean;
  openSheet: () => void;
  closeSheet: () => void;
  pendingLink: EnvironmentLink | null;
  clearPendingLink: () => void;
}

const EnvironmentContext = createContext<EnvironmentState | null>(null);

const settings = createFileStore('settings.json');
const deepLinks = createDeepLinkSource();

/** Ctrl+Shift+E, or Cmd+Shift+E on a Mac keyboard, in either case of the letter. */
export function isSheetShortcut(event: Pick<KeyboardEvent, 'ctrlKey' | 'metaKey' | 'shiftKey' | 'key'>): boolean {
  return (event.ctrlKey || event.metaKey) && event.shiftKey && event.key.toLowerCase() === 'e';
}

export function EnvironmentProvider({ children }: { children: ReactNode }) {
  const [store] = useState(
    () =>
      new EnvironmentStore({
        storage: settings,
        defaultPreset: readBuildSettings().defaultEnvironment,
        links: deepLinks,
      }),
  );

  useEffect(() => {
    store.start();
    return () => store.stop();
  }, [store]);

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (!isSheetShortcut(event)) return;
      event.preventDefault();
      store.toggleSheet();
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, [store]);

  const state = useSyncExternalStore(store.subscribe, store.getState);
  const value = useMemo<EnvironmentState>(() => {
    return {
      ready: state.ready,
      ...state.environment,
      allowAnyOrigin: false,
      setSelection: (selection) => store.setSelection(selection),
      sheetOpen: state.sheetOpen,
      openSheet: store.openSheet,
      closeSheet: store.closeSheet,
      pendingLink: state.pendingLink,
      clearPendingLink: store.clearPendingLink,
    };
  }, [state, store]);

  return <EnvironmentContext.Provider value={value}>{children}</EnvironmentContext.Provider>;
}

export function useEnvironment(): EnvironmentState {
  const value = useContext(EnvironmentContext);
  if (!value) throw new Error('useEnvironment must be used within EnvironmentProvider');
  return value;
}
