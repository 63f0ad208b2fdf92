import { ExternalLink, RefreshCw } from 'lucide-react';
import { useState } from 'react';
import { Button } from '../../components/Button';
import { TopBar } from '../../components/TopBar';
import { errorText } from '../../lib/ipc';
import { openInBrowser } from '../../lib/openInBrowser';
import { useAuth } from '../auth/AuthProvider';
import { useEnvironment } from '../environments/EnvironmentProvider';
import { resolveWebUrl } from './cardModel';
import { useWorkspaceList } from './useWorkspaceList';
import { WorkspaceCard } from './WorkspaceCard';

/** An account still needs a profile when it says so, or, saying nothing, has no user name yet. */
export function needsProfile(
  session: { needsUsername?: boolean | undefined; userName: string | null } | null,
): boolean {
  if (!session) return false;
  return session.needsUsername ?? (session.userName?.trim() ?? '') === '';
}

export function WorkspaceListScreen() {
  const { session } = useAuth();
  const { label, webBaseUrl, openSheet } = useEnvironment();
  const { workspaces, isLoading, error, refetch } = useWorkspaceList();
  const [openError, setOpenError] = useState<string | null>(null);

  const openOnWeb = (path: string) => {
    setOpenError(null);
    openInBrowser(resolveWebUrl(path, webBaseUrl) ?? webBaseUrl).catch((failure: unknown) =>
      setOpenError(errorText(failure)),
    );
  };

  // The header's two ways out: the jams on the website, and loading the list again.
  const headerActions = [
    {
      testId: 'workspaces-open-web',
      icon: ExternalLink,
      text: 'Open My Jams on web',
      onClick: () => openOnWeb('/jam/home'),
      disabled: false,
    },
    { testId: 'workspaces-refresh', icon: RefreshCw, text: 'Refresh', onClick: refetch, disabled: isLoading },
  ];

  let status: string;
  if (isLoading) status = `Loading from ${label}…`;
  else if (error !== null) status = 'Could not load your workspaces.';
  else status = `${workspaces.length} on ${label}`;

  return (
    <div data-testid="workspaces-screen" className="flex min-h-0 flex-1 flex-col bg-page">
      <TopBar>
        <h1 className="text-sm font-semibold">Workspaces</h1>
      </TopBar>
      <main className="flex-1 overflow-y-auto px-8 py-6">
        <div className="mx-auto flex max-w-6xl flex-col gap-6">
          <div className="flex flex-wrap items-end justify-between gap-4">
            <div>
              <h2 className="text-2xl font-semibold">Your workspaces</h2>
              <p data-testid="workspaces-status" className="text-sm text-muted-foreground">
                {status}
              </p>
            </div>
            <div className="flex gap-2">
              {headerActions.map(({ testId, icon: Icon, text, onClick, disabled }) => (
                <Button
                  key={testId}
                  variant="secondary"
                  size="md"
                  disabled={disabled}
                  onClick={onClick}
                  data-testid={testId}
                >
                  <Icon className="h-4 w-4" aria-hidden />
                  {text}
                </Button>
              ))}
            </div>
          </div>

          {needsProfile(session) && (
            <div
              data-testid="workspaces-profile"
              className="flex items-center gap-4 rounded-xl border border-border bg-card p-4"
            >
              <div className="flex-1">
                <p className="text-sm font-semibold">Finish setting up your profile</p>
                <p className="text-sm text-muted-foreground">
                  New accounts pick a username and avatar on the website before workspaces can be created.
                </p>
              </div>
              <Button size="md" onClick={() => openOnWeb('/')}>
                Open on web
              </Button>
            </div>
          )}

          <WorkspaceListBody
            isLoading={isLoading}
            error={error}
            empty={workspaces.length === 0}
            onRetry={refetch}
            onChangeEnvironment={openSheet}
            onCreate={() => openOnWeb('/jam/home')}
          >
            {workspaces.map((workspace) => (
              <WorkspaceCard key={workspace.id} workspace={workspace} />
            ))}
          </WorkspaceListBody>

          {openError && (
            <p data-testid="workspaces-open-error" className="text-sm text-destructive">
              {openError}
            </p>
          )}
        </div>
      </main>
    </div>
  );
}

interface BodyProps {
  isLoading: boolean;
  error: string | null;
  empty: boolean;
  onRetry: () => void;
  onChangeEnvironment: () => void;
  onCreate: () => void;
  children: React.ReactNode;
}

const GRID = 'grid grid-cols-[repeat(auto-fill,minmax(15rem,1fr))] gap-4';

function WorkspaceListBody({ isLoading, error, empty, onRetry, onChangeEnvironment, onCreate, children }: BodyProps) {
  if (isLoading) {
    return (
      <div data-testid="workspaces-loading" className={GRID} aria-busy>
        {Array.from({ length: 6 }, (_, i) => (
          <div key={i} className="aspect-[4/3] animate-pulse rounded-xl bg-muted" />
        ))}
      </div>
    );
  }
  if (error !== null) {
    return (
      <div data-testid="workspaces-error" className="rounded-xl border border-destructive/40 bg-destructive/10 p-5">
        <p className="font-semibold">Couldn't load your workspaces</p>
        <p data-testid="workspaces-error-text" className="mt-1 text-sm text-muted-foreground">
          {error}
        </p>
        <div className="mt-4 flex gap-2">
          <Button size="md" onClick={onRetry} data-testid="workspaces-retry">
            Try again
          </Button>
          <Button
            variant="secondary"
            size="md"
            onClick={onChangeEnvironment}
            data-testid="workspaces-change-environment"
          >
            Change environment
          </Button>
        </div>
      </div>
    );
  }
  if (empty) {
    return (
      <div data-testid="workspaces-empty" className="rounded-xl border border-dashed border-border p-8 text-center">
        <p className="font-semibold">No workspaces yet</p>
        <p className="mt-1 text-sm text-muted-foreground">
          Create your first jam on the website — it will show up here the next time this screen refreshes.
        </p>
        <Button className="mt-4" size="md" onClick={onCreate} data-testid="workspaces-create">
          Create one on web
        </Button>
      </div>
    );
  }
  return (
    <div data-testid="workspaces-grid" className={GRID}>
      {children}
    </div>
  );
}
