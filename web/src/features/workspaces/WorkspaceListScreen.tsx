import { TopBar } from '../../components/TopBar';

/** The signed-in landing screen; the workspace list itself arrives later. */
export function WorkspaceListScreen() {
  return (
    <div data-testid="workspaces-screen" className="flex flex-1 flex-col bg-page">
      <TopBar>
        <h1 className="text-sm font-semibold">Workspaces</h1>
      </TopBar>
      <main className="flex flex-1 items-center justify-center text-sm text-muted-foreground">
        Workspaces will appear here.
      </main>
    </div>
  );
}
