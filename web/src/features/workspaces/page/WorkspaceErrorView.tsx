import { Button } from '../../../components/Button';
import type { WorkspaceDataError } from '../useWorkspaceData';

interface ErrorCopy {
  title: string;
  text: string;
  retry: boolean;
}

/** What the page says about a workspace it could not load; a 401 reads differently while a session is held. */
export function workspaceErrorCopy(error: WorkspaceDataError, label: string, hasSession: boolean): ErrorCopy {
  switch (error.kind) {
    case 'unauthorized':
      return hasSession
        ? {
            title: `${label} can't open workspaces for the desktop app yet`,
            text: 'Your session is fine, but this backend answered 401 on the workspace routes. It needs the desktop bearer change (PR #3244) deployed. The picker keeps working; open the workspace on the web meanwhile.',
            retry: true,
          }
        : {
            title: `Your session is no longer valid on ${label}`,
            text: 'Sign out and sign in again to keep working.',
            retry: false,
          };
    case 'forbidden':
      return {
        title: "You don't have access to this workspace",
        text: `Your account on ${label} is not a member of this jam. Ask an owner to invite you.`,
        retry: false,
      };
    case 'not_found':
      return {
        title: 'This workspace no longer exists',
        text: `It may have been deleted, or it lives on a different environment than ${label}.`,
        retry: false,
      };
    default:
      return { title: "Couldn't load this workspace", text: error.message, retry: true };
  }
}

export function WorkspaceErrorView({
  copy,
  retry,
  openOnWeb,
}: {
  copy: ErrorCopy;
  retry: () => void;
  openOnWeb: () => void;
}) {
  return (
    <div
      data-testid="workspace-error"
      className="flex flex-1 flex-col items-center justify-center gap-3 px-6 text-center"
    >
      <h2 data-testid="workspace-error-title" className="text-xl font-semibold">
        {copy.title}
      </h2>
      <p data-testid="workspace-error-text" className="max-w-lg text-sm text-muted-foreground">
        {copy.text}
      </p>
      <div className="flex gap-2">
        {copy.retry && (
          <Button variant="gradient" size="md" onClick={retry} data-testid="workspace-error-retry">
            Try again
          </Button>
        )}
        <Button variant={copy.retry ? 'secondary' : 'gradient'} size="md" onClick={openOnWeb}>
          Open on web
        </Button>
      </div>
    </div>
  );
}
