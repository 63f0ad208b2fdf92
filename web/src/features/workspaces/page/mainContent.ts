import type { WorkspaceView } from './views';

export type MainContent = 'terminals' | 'inbox' | 'error' | 'loading' | 'not-workspace' | 'home' | 'placeholder';

interface MainInputs {
  view: WorkspaceView;
  terminalsAvailable: boolean;
  hasError: boolean;
  /** The backend refused because this account has no workspaces: said as a jam that is not one. */
  notEnabled?: boolean;
  isLoading: boolean;
  workspacesEnabled: boolean | undefined;
}

/**
 * What the main area shows. The desktop's own views come before the workspace data, so terminals keep
 * working while the backend is unreachable.
 */
export function mainContent({
  view,
  terminalsAvailable,
  hasError,
  notEnabled = false,
  isLoading,
  workspacesEnabled,
}: MainInputs): MainContent {
  if (view.kind === 'terminals') return 'terminals';
  if (view.kind === 'inbox' && terminalsAvailable) return 'inbox';
  if (hasError) return notEnabled ? 'not-workspace' : 'error';
  if (isLoading) return 'loading';
  if (workspacesEnabled === false) return 'not-workspace';
  if (view.kind === 'home') return 'home';
  return 'placeholder';
}

export function topBarVariant(content: MainContent): 'none' | 'minimal' | 'full' {
  if (content === 'terminals' || content === 'inbox') return 'none';
  if (content === 'home' || content === 'not-workspace') return 'full';
  return 'minimal';
}
