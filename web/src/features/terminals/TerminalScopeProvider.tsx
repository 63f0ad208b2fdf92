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
  onNativePrincipalDropped,
  reconcileScope,
  type ScopeState,
} from './scopeGate';
import { TerminalModels } from './terminalModels';

const ScopeContext = createContext<{ scopeId: string | null; models: TerminalModels } | null>(null);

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
  // Built with the gate: the models of a session store's accounts live as long as that store.
  const [models] = useState(() => new TerminalModels());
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
  // The desktop let go of its terminal owner at the end of a transition that kept this account and
  // backend: bind again rather than leave every terminal command paused.
  const [drops, setDrops] = useState(0);
  useEffect(() => onNativePrincipalDropped(() => setDrops((count) => count + 1)), []);
  // The paused banner's way out: bind once more, now, rather than at the next change of account.
  const [retries, setRetries] = useState(0);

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
  }, [accessToken, session?.userId, apiBaseUrl, key, localKey, state, transitionsEnded, drops, retries]);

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
    <ScopeContext.Provider value={{ scopeId: state.scopeId, models }}>
      {state.error !== null && (
        <div
          role="alert"
          className="fixed inset-x-0 top-0 z-50 flex items-center justify-center gap-3 bg-destructive px-4 py-2 text-sm text-destructive-foreground"
        >
          <span data-testid="terminal-scope-paused" className="text-center">
            {SCOPE_TEXTS.paused(state.error)}
          </span>
          <button
            type="button"
            data-testid="terminal-scope-retry"
            className="shrink-0 rounded-md border border-current px-2 py-0.5 text-xs font-medium"
            onClick={() => setRetries((count) => count + 1)}
          >
            {SCOPE_TEXTS.retry}
          </button>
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

/** The workspaces' terminals models, kept for as long as the gate. */
export function useTerminalModels(): TerminalModels {
  const value = useContext(ScopeContext);
  if (!value) throw new Error('useTerminalModels must be used within TerminalScopeProvider');
  return value.models;
}
