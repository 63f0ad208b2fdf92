import { TopBar } from '../../components/TopBar';
import { WorkspaceTerminalsStrip } from '../terminals/WorkspaceTerminalsStrip';

/** One workspace; its page arrives later. */
export function WorkspacePageScreen({ jamId }: { jamId: string }) {
  return (
    <div data-testid="workspace-screen" className="flex flex-1 flex-col bg-page">
      <TopBar>
        <h1 className="truncate text-sm font-semibold">{jamId}</h1>
      </TopBar>
      <WorkspaceTerminalsStrip workspaceId={jamId} />
    </div>
  );
}
