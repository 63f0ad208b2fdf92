import type { TerminalsController } from './controllerTypes';

/** A workspace's local terminals at a glance: what runs here, what waits for an answer, what went wrong. */
export function WorkspaceTerminalsStrip({ controller }: { controller: TerminalsController }) {
  if (!controller.available && controller.error === null) return null;
  return (
    <section data-testid="workspace-terminals" aria-busy={controller.isLoading} className="flex flex-col gap-2 px-4 py-3 text-sm">
      {controller.error !== null && (
        <p role="alert" data-testid="workspace-terminals-error" className="text-destructive">
          {controller.error}
        </p>
      )}
      <p data-testid="workspace-terminals-pending" className="text-muted-foreground">
        {controller.pendingCount === 1 ? '1 question waiting' : `${controller.pendingCount} questions waiting`}
      </p>
      <ul className="flex flex-col gap-1">
        {controller.terminals.map((terminal) => (
          <li key={terminal.id} data-testid="workspace-terminal" data-status={terminal.status} className="flex gap-2">
            <span className="truncate text-foreground">{terminal.title}</span>
            <span className="text-muted-foreground">{terminal.status}</span>
          </li>
        ))}
      </ul>
    </section>
  );
}
