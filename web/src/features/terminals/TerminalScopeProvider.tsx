import type { ReactNode } from 'react';

/** Binds the terminals to the signed-in account and backend; nothing to bind until terminals arrive. */
export function TerminalScopeProvider({ children }: { children: ReactNode }) {
  return <>{children}</>;
}
