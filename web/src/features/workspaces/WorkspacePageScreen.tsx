import { WorkspacePage } from './page/WorkspacePage';

/** One workspace; another workspace builds a fresh page, starting in its home view. */
export function WorkspacePageScreen({ jamId }: { jamId: string }) {
  return <WorkspacePage key={jamId} jamId={jamId} />;
}
