import { Link } from '@tanstack/react-router';
import { Lock } from 'lucide-react';
import { describeAge } from '../../lib/describeAge';
import { coverGradient, type WorkspaceStage, type WorkspaceSummary } from './cardModel';

// The badges sit on the cover, which may be any picture: a near-opaque dark backing keeps their text readable
// on a light cover as on a dark one, and the stage's colour goes to the text and the edge.
const BADGE = 'rounded-md border bg-page/90 px-2 py-0.5';
const STAGES: Record<WorkspaceStage, { label: string; className: string }> = {
  planning: { label: 'Planning', className: 'border-accent/40 text-accent' },
  building: { label: 'Building', className: 'border-warning/40 text-warning' },
  published: { label: 'Published', className: 'border-success/40 text-success' },
  idle: { label: 'New', className: 'border-muted text-foreground/80' },
};

export function WorkspaceCard({ workspace }: { workspace: WorkspaceSummary }) {
  const stage = STAGES[workspace.stage];
  return (
    <Link
      to="/workspace/$jamId"
      params={{ jamId: workspace.id }}
      data-testid={`workspace-card-${workspace.id}`}
      className="group flex flex-col overflow-hidden rounded-xl border border-border bg-card text-card-foreground transition-colors hover:border-accent/60 focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
    >
      <div className="relative aspect-video w-full">
        {workspace.coverUrl ? (
          <img src={workspace.coverUrl} alt="" loading="lazy" className="h-full w-full object-cover" />
        ) : (
          <div
            data-testid="workspace-card-gradient"
            className="flex h-full w-full items-center justify-center text-4xl font-semibold text-foreground/80"
            style={{ backgroundImage: coverGradient(workspace.id) }}
          >
            {workspace.name.charAt(0).toUpperCase()}
          </div>
        )}
        <div className="absolute left-2 top-2 flex gap-1.5 text-xs font-medium">
          <span data-testid="workspace-card-stage" className={`${BADGE} ${stage.className}`}>
            {stage.label}
          </span>
          {!workspace.isPublic && (
            <span
              title="Private workspace"
              className={`${BADGE} inline-flex items-center gap-1 border-transparent text-foreground`}
            >
              <Lock className="h-3 w-3" aria-hidden />
              Private
            </span>
          )}
        </div>
      </div>
      <div className="flex flex-1 flex-col gap-1 p-3">
        <div className="flex items-center gap-2">
          <h3
            data-testid="workspace-card-name"
            title={workspace.name}
            className="min-w-0 flex-1 truncate text-sm font-semibold"
          >
            {workspace.name}
          </h3>
          <span className="shrink-0 rounded border border-border px-1.5 text-[11px] text-foreground/70">
            {workspace.kind === 'agent' ? 'Agent' : 'App'}
          </span>
        </div>
        {workspace.description && <p className="line-clamp-2 text-xs text-muted-foreground">{workspace.description}</p>}
        <p className="mt-auto pt-1 text-[11px] text-muted-foreground">Edited {describeAge(workspace.lastActivityAt)}</p>
      </div>
    </Link>
  );
}
