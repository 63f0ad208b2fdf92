// Placeholder until the device link store lands: the status is never known.
import { createContext, type ReactNode, useContext } from 'react';

export interface DeviceLinkState {
  /** The desktop's device-link status, or null while unknown. */
  status: unknown | null;
}

const DeviceLinkContext = createContext<DeviceLinkState | null>(null);

export function DeviceLinkProvider({ children }: { children: ReactNode }) {
  return <DeviceLinkContext.Provider value={{ status: null }}>{children}</DeviceLinkContext.Provider>;
}

export function useDeviceLink(): DeviceLinkState {
  const value = useContext(DeviceLinkContext);
  if (!value) throw new Error('useDeviceLink must be used within DeviceLinkProvider');
  return value;
}
