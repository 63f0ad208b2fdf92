// Placeholder until the backend environment store lands: always the production backend, ready at once.
import { createContext, type ReactNode, useContext, useMemo, useState } from 'react';

export type EnvironmentSelection =
  | { preset: 'production' | 'test' | 'local' }
  | { preset: 'custom'; apiBaseUrl: string; label?: string };

export interface EnvironmentLink {
  kind: 'environment';
  preset: EnvironmentSelection['preset'];
  origin?: string;
}

export interface EnvironmentState {
  ready: boolean;
  selection: EnvironmentSelection;
  scope: string;
  apiBaseUrl: string;
  webBaseUrl: string;
  label: string;
  isProduction: boolean;
  allowAnyOrigin: boolean;
  setSelection(selection: EnvironmentSelection): Promise<void>;
  sheetOpen: boolean;
  openSheet(): void;
  closeSheet(): void;
  pendingLink: EnvironmentLink | null;
  clearPendingLink(): void;
}

const EnvironmentContext = createContext<EnvironmentState | null>(null);

export function EnvironmentProvider({ children }: { children: ReactNode }) {
  const [sheetOpen, setSheetOpen] = useState(false);
  const value = useMemo<EnvironmentState>(
    () => ({
      ready: true,
      selection: { preset: 'production' },
      scope: 'production',
      apiBaseUrl: 'https://zentravo.com',
      webBaseUrl: 'https://zentravo.com',
      label: 'Production',
      isProduction: true,
      allowAnyOrigin: false,
      setSelection: async () => {},
      sheetOpen,
      openSheet: () => setSheetOpen(true),
      closeSheet: () => setSheetOpen(false),
      pendingLink: null,
      clearPendingLink: () => {},
    }),
    [sheetOpen],
  );
  return <EnvironmentContext.Provider value={value}>{children}</EnvironmentContext.Provider>;
}

export function useEnvironment(): EnvironmentState {
  const value = useContext(EnvironmentContext);
  if (!value) throw new Error('useEnvironment must be used within EnvironmentProvider');
  return value;
}
