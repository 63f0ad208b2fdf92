import { createContext, type ReactNode, useContext, useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import { readAppIdentity } from '../../lib/appIdentity';
import { type BuildLine, buildLine, readBuildSettings } from '../../lib/buildSettings';
import { createFileStore } from '../../lib/fileStore';
import { UPDATES_FILE } from './channels';
import { ChannelSignals } from './channelSignals';
import { ChannelStore } from './channelStore';

export interface ChannelState {
  /** The app identity and the followed channel have been read; without them no channel work starts. */
  ready: boolean;
  /** The app's line: the build's own until the identity says otherwise. */
  line: BuildLine;
  productName: string;
  /** "dev" until the identity has arrived. */
  runningVersion: string;
  headSha: string | null;
  downloadBaseUrl: string;
  /** The followed channel. */
  channel: string;
  isDefault: boolean;
  switchChannel: (name: string) => Promise<void>;
  backToDefault: () => Promise<void>;
}

const ChannelContext = createContext<ChannelState | null>(null);
const SignalsContext = createContext<ChannelSignals | null>(null);

/** Which app line and version run, and which release channel they follow. */
export function ChannelProvider({ children }: { children: ReactNode }) {
  const [signals] = useState(() => new ChannelSignals());
  const [store] = useState(
    () =>
      new ChannelStore({
        storage: createFileStore(UPDATES_FILE),
        readIdentity: readAppIdentity,
        signals,
        initialLine: buildLine(readBuildSettings().desktopLine),
      }),
  );

  useEffect(() => {
    store.start();
    return () => store.stop();
  }, [store]);

  const snapshot = useSyncExternalStore(store.subscribe, store.getSnapshot);
  const value = useMemo<ChannelState>(() => {
    const settings = readBuildSettings();
    return {
      ...snapshot,
      headSha: settings.headSha,
      downloadBaseUrl: settings.downloadBaseUrl,
      switchChannel: store.switchChannel,
      backToDefault: store.backToDefault,
    };
  }, [snapshot, store]);

  return (
    <SignalsContext.Provider value={signals}>
      <ChannelContext.Provider value={value}>{children}</ChannelContext.Provider>
    </SignalsContext.Provider>
  );
}

export function useChannel(): ChannelState {
  const value = useContext(ChannelContext);
  if (!value) throw new Error('useChannel must be used within ChannelProvider');
  return value;
}

/** The link between the channel store and the update checker. */
export function useChannelSignals(): ChannelSignals {
  const value = useContext(SignalsContext);
  if (!value) throw new Error('useChannelSignals must be used within ChannelProvider');
  return value;
}
