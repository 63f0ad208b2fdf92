// The device link as the window sees it: bound to whoever is signed in on the current backend, with the
// desktop's latest status. Built afresh with every sign-in store, so a new backend starts unbound.
import { createContext, type ReactNode, useContext, useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import { useAuth } from '../auth/AuthProvider';
import { useChannel } from '../channels/ChannelProvider';
import { useEnvironment } from '../environments/EnvironmentProvider';
import { DeviceLinkController } from './linkController';
import { type DeviceLinkStatus, principalKey } from './status';

export { holdDeviceLinkForTransition } from './holds';
export type { DeviceLinkStatus } from './status';

export interface DeviceLinkState {
  /** The desktop's device-link status, or null while unknown (always outside the desktop). */
  status: DeviceLinkStatus | null;
  setEnabled: (enabled: boolean) => Promise<void>;
  rename: (name: string) => Promise<void>;
  refreshCapabilities: () => Promise<void>;
  /** Binds the link again after the web signed this device out or another window took it. */
  reconnect: () => Promise<void>;
}

const DeviceLinkContext = createContext<DeviceLinkState | null>(null);

export function DeviceLinkProvider({ children }: { children: ReactNode }) {
  const { session, accessToken } = useAuth();
  const { apiBaseUrl } = useEnvironment();
  const { channel } = useChannel();
  const [controller] = useState(() => new DeviceLinkController());

  useEffect(() => {
    controller.start();
    return () => controller.stop();
  }, [controller]);

  const key = principalKey(apiBaseUrl, session?.userId, accessToken);
  useEffect(() => {
    controller.setInputs({ principalKey: key, apiBaseUrl, accessToken, channel });
  }, [controller, key, apiBaseUrl, accessToken, channel]);

  const { status } = useSyncExternalStore(controller.subscribe, controller.getState);
  const value = useMemo<DeviceLinkState>(
    () => ({
      status,
      setEnabled: controller.setEnabled,
      rename: controller.rename,
      refreshCapabilities: controller.refreshCapabilities,
      reconnect: controller.reconnect,
    }),
    [status, controller],
  );
  return <DeviceLinkContext.Provider value={value}>{children}</DeviceLinkContext.Provider>;
}

export function useDeviceLink(): DeviceLinkState {
  const value = useContext(DeviceLinkContext);
  if (!value) throw new Error('useDeviceLink must be used within DeviceLinkProvider');
  return value;
}

/** For places that also render outside the store (the environment pill): null there instead of failing. */
export function useOptionalDeviceLink(): DeviceLinkState | null {
  return useContext(DeviceLinkContext);
}
