import { createContext, useContext, useEffect, useState, type ReactNode } from 'react';
import { isDesktopShell } from '../../lib/terminalClient';
import { useAuth } from '../auth/AuthProvider';
import { onDeviceLinkHoldChange } from '../deviceLink/holds';
import { useEnvironment } from '../environments/EnvironmentProvider';
import {
  SCOPE_TEXTS,
  bindingKey,
  initialScopeState,
  localPrincipalKey,
  reconcileScope,
  type ScopeState,
} from './scopeGate';

const ScopeContext = createContext<{ scopeId: string | null } | null>(null);

/**
 * Binds the local terminals to the signed-in account and backend. Until the binding for the current
 * account is settled the application is not shown, so no view can act for the previous account.
 */
export function TerminalScopeProvider({ children }: { children: ReactNode }) {
  const { apiBaseUrl } = useEnvironment();
  const { session, accessToken } = useAuth();
  const inputs = { apiBaseUrl, userId: session?.userId ?? null, accessToken };
  const key = bindingKey(inputs);
  const localKey = localPrincipalKey(inputs);
  const [state, setState] = useState<ScopeState>(() => initialScopeState(inputs, isDesktopShell()));
  // A binding refused while a sign-out or switch held the terminals is tried again once that is over,
  // rather than leaving terminals paused until the next account change.
  const [transitionsEnded, setTransitionsEnded] = useState(0);
  useEffect(
    () =>
      onDeviceLinkHoldChange((held) => {
        if (!held) setTransitionsEnded((count) => count + 1);
      }),
    [],
  );

  useEffect(() => {
    let current = true;
    void reconcileScope({ apiBaseUrl, userId: session?.userId ?? null, accessToken }, state, {
      publish: (next) => {
        if (current) setState(next);
      },
    });
    return () => {
      current = false;
    };
    // The keys are derived from the inputs; they are listed because a change of either must rerun the bind.
  }, [accessToken, session?.userId, apiBaseUrl, key, localKey, state, transitionsEnded]);

  if (state.key !== key) {
    return (
      <div
        data-testid="terminal-scope-securing"
        className="flex min-h-screen items-center justify-center text-sm text-muted-foreground"
      >
        {SCOPE_TEXTS.securing}
      </div>
    );
  }
  return (
    <ScopeContext.Provider value={{ scopeId: state.scopeId }}>
      {state.error !== null && (
        <div
          role="alert"
          data-testid="terminal-scope-paused"
          className="fixed inset-x-0 top-0 z-50 bg-destructive px-4 py-2 text-center text-sm text-destructive-foreground"
        >
          {SCOPE_TEXTS.paused(state.error)}
        </div>
      )}
      {children}
    </ScopeContext.Provider>
  );
}

/** The terminal scope the signed-in account works in, or null when none is bound. */
export function useTerminalScopeId(): string | null {
  const value = useContext(ScopeContext);
  if (!value) throw new Error('useTerminalScopeId must be used within TerminalScopeProvider');
  return value.scopeId;
}
