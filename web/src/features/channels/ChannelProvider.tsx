import { createContext, type ReactNode, useContext, useEffect, useState } from 'react';
import { readAppIdentity } from '../../lib/appIdentity';
import { type BuildLine, buildLine, readBuildSettings } from '../../lib/buildSettings';

export interface ChannelState {
  /** The app identity has arrived; without it no channel work starts. */
  ready: boolean;
  /** The app's line: the build's own until the identity says otherwise. */
  line: BuildLine;
  productName: string;
  /** Null until the identity has arrived. */
  runningVersion: string | null;
  headSha: string | null;
  downloadBaseUrl: string;
  /** The followed channel; only the line's default can be followed yet. */
  channel: string;
  isDefault: boolean;
}

const ChannelContext = createContext<ChannelState | null>(null);

function initialState(): ChannelState {
  const settings = readBuildSettings();
  const line = buildLine(settings.desktopLine);
  return {
    ready: false,
    line,
    productName: line.productName,
    runningVersion: null,
    headSha: settings.headSha,
    downloadBaseUrl: settings.downloadBaseUrl,
    channel: line.defaultChannel,
    isDefault: true,
  };
}

/** Release channels arrive later; for now this store learns which app line and version are running. */
export function ChannelProvider({ children }: { children: ReactNode }) {
  const [state, setState] = useState<ChannelState>(initialState);

  useEffect(() => {
    let live = true;
    readAppIdentity().then(
      (identity) =>
        live &&
        setState((previous) => ({
          ...previous,
          ready: true,
          line: identity.line,
          productName: identity.productName,
          runningVersion: identity.version,
          channel: identity.line.defaultChannel,
        })),
      // Without the identity the store stays not ready and the sign-in keeps the build's own line.
      (error: unknown) => console.error('[channels] reading the app identity failed', error),
    );
    return () => {
      live = false;
    };
  }, []);

  return <ChannelContext.Provider value={state}>{children}</ChannelContext.Provider>;
}

export function useChannel(): ChannelState {
  const value = useContext(ChannelContext);
  if (!value) throw new Error('useChannel must be used within ChannelProvider');
  return value;
}
