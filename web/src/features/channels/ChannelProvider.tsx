import { createContext, type ReactNode, useContext, useEffect, useState } from 'react';
import { readAppIdentity } from '../../lib/appIdentity';
import { type BuildLine, buildLine, readBuildSettings } from '../../lib/buildSettings';

export interface ChannelState {
  /** The app identity has arrived; without it no channel work starts. */
  ready: boolean;
  /** The app's line: the build's own until the identity says otherwise. */
  line: BuildLine;
}

const ChannelContext = createContext<ChannelState | null>(null);

/** Release channels arrive later; for now this store only learns which app line is running. */
export function ChannelProvider({ children }: { children: ReactNode }) {
  const [state, setState] = useState<ChannelState>(() => ({
    ready: false,
    line: buildLine(readBuildSettings().desktopLine),
  }));

  useEffect(() => {
    let live = true;
    readAppIdentity().then(
      (identity) => live && setState({ ready: true, line: identity.line }),
      (error: unknown) => console.error('[channels] reading the app identity failed', error),
    );
    return () => {
      live = false;
    };
  }, []);

  return <ChannelContext.Provider value={state}>{children}</ChannelContext.Provider>;
}

export function useChannels(): ChannelState {
  const value = useContext(ChannelContext);
  if (!value) throw new Error('useChannels must be used within ChannelProvider');
  return value;
}
