import { Bot, Cable, Hash, Inbox, MessageCircle, Workflow, type LucideIcon } from 'lucide-react';
import { lazy, Suspense } from 'react';
import { Button } from '../../../components/Button';
import type { TerminalsController } from '../../terminals/controllerTypes';
import type { WorkspaceDataError } from '../useWorkspaceData';
import { type MainContent, mainContent, topBarVariant } from './mainContent';
import { channelTitle } from './sidebarModel';
import type { WorkspaceView } from './views';
import { ViewPlaceholder } from './ViewPlaceholder';
import { workspaceErrorCopy, WorkspaceErrorView } from './WorkspaceErrorView';
import { WorkspaceHome } from './WorkspaceHome';
import { WorkspaceTopBar } from './WorkspaceTopBar';

const TerminalsView = lazy(() => import('./TerminalsView'));
const InboxView = lazy(() => import('./InboxView'));

const LATER = 'arrives in a later desktop milestone. Open it on the web to keep working.';

function placeholderCopy(view: WorkspaceView): { icon: LucideIcon; title: string; text: string } {
  switch (view.kind) {
    case 'room':
      return { icon: Hash, title: channelTitle(view.title), text: `Channel chat and previews ${LATER}` };
    case 'agent':
      return { icon: Bot, title: view.name, text: `Agent settings and chat ${LATER}` };
    case 'inbox':
      return { icon: Inbox, title: 'Inbox', text: `The inbox ${LATER}` };
    case 'connections':
      return { icon: Cable, title: 'Connections', text: `Connections ${LATER}` };
    case 'automations':
      return { icon: Workflow, title: 'Automations', text: `Automations ${LATER}` };
    default:
      return { icon: MessageCircle, title: 'Zentravo', text: `Chat with the Zentravo agent ${LATER}` };
  }
}

function Loading({ label }: { label: string }) {
  return (
    <div
      role="status"
      aria-label={label}
      data-testid="workspace-chunk-loading"
      className="flex-1 animate-pulse bg-muted/20"
    />
  );
}

function HomeSkeleton() {
  return (
    <div data-testid="workspace-loading" aria-busy className="mx-auto flex w-full max-w-3xl flex-col gap-6 px-6 py-10">
      <div className="h-4 w-40 animate-pulse rounded bg-muted" />
      <div className="h-9 w-72 animate-pulse rounded bg-muted" />
      <div className="h-16 animate-pulse rounded-2xl bg-muted" />
      <div className="grid grid-cols-3 gap-4">
        {Array.from({ length: 3 }, (_, i) => (
          <div key={i} className="aspect-square animate-pulse rounded-xl bg-muted" />
        ))}
      </div>
    </div>
  );
}

export interface WorkspaceMainProps {
  view: WorkspaceView;
  controller: TerminalsController;
  error: WorkspaceDataError | null;
  isLoading: boolean;
  workspacesEnabled: boolean | undefined;
  label: string;
  hasSession: boolean;
  userName: string;
  greetingName: string | null | undefined;
  avatarUrl: string | null;
  openError: string | null;
  select: (view: WorkspaceView) => void;
  refetch: () => void;
  /** Opens a path of the web app. */
  openWeb: (path: string) => void;
  homePath: string;
  viewPath: string;
  sendPrompt: (text: string) => void;
  openWidget: (path: string) => void;
}

export function WorkspaceMain(props: WorkspaceMainProps) {
  const { view, controller, error } = props;
  const content = mainContent({
    view,
    terminalsAvailable: controller.available,
    hasError: error !== null,
    notEnabled: error?.kind === 'not_enabled',
    isLoading: props.isLoading,
    workspacesEnabled: props.workspacesEnabled,
  });
  const variant = topBarVariant(content);

  return (
    <main
      data-testid="workspace-main"
      data-region="main"
      data-content={content}
      className="flex min-w-0 flex-1 flex-col overflow-y-auto"
    >
      {variant !== 'none' && (
        <WorkspaceTopBar
          variant={variant}
          userName={props.userName}
          avatarUrl={props.avatarUrl}
          openOnWeb={() => props.openWeb(props.viewPath)}
        />
      )}
      <div className="flex min-h-0 flex-1 flex-col">
        <MainBody content={content} {...props} />
      </div>
      {props.openError && (
        <p data-testid="workspace-open-error" className="px-6 pb-3 text-sm text-destructive">
          {props.openError}
        </p>
      )}
    </main>
  );
}

/** What the main area shows for the content the view and the data call for. */
function MainBody({ content, ...props }: WorkspaceMainProps & { content: MainContent }) {
  const { view, controller, error } = props;
  switch (content) {
    case 'terminals':
      return (
        <Suspense fallback={<Loading label="Loading terminals" />}>
          <TerminalsView
            controller={controller}
            terminalId={view.kind === 'terminals' ? view.terminalId : undefined}
            openNewTerminal={view.kind === 'terminals' && view.openNew === true}
            onNewTerminalOpened={() =>
              props.select({
                kind: 'terminals',
                ...(view.kind === 'terminals' && view.terminalId ? { terminalId: view.terminalId } : {}),
              })
            }
            onSelectTerminal={(terminalId) =>
              props.select({ kind: 'terminals', ...(terminalId ? { terminalId } : {}) })
            }
          />
        </Suspense>
      );
    case 'inbox':
      return (
        <Suspense fallback={<Loading label="Loading inbox" />}>
          <InboxView
            controller={controller}
            onOpenTerminal={(terminalId) => props.select({ kind: 'terminals', terminalId })}
          />
        </Suspense>
      );
    case 'error':
      return (
        <WorkspaceErrorView
          copy={workspaceErrorCopy(error!, props.label, props.hasSession)}
          retry={props.refetch}
          openOnWeb={() => props.openWeb(props.homePath)}
        />
      );
    case 'loading':
      return <HomeSkeleton />;
    case 'not-workspace':
      return <NotAWorkspace openOnWeb={() => props.openWeb(props.homePath)} />;
    case 'home':
      return (
        <WorkspaceHome userName={props.greetingName} sendPrompt={props.sendPrompt} openWidget={props.openWidget} />
      );
    case 'placeholder': {
      const copy = placeholderCopy(view);
      return (
        <ViewPlaceholder
          icon={copy.icon}
          title={copy.title}
          text={copy.text}
          openOnWeb={() => props.openWeb(props.viewPath)}
        />
      );
    }
  }
}

function NotAWorkspace({ openOnWeb }: { openOnWeb: () => void }) {
  return (
    <div
      data-testid="workspace-not-enabled"
      className="flex flex-1 flex-col items-center justify-center gap-3 px-6 text-center"
    >
      <h2 className="text-xl font-semibold">This jam isn't a workspace yet</h2>
      <p className="max-w-md text-sm text-muted-foreground">
        Workspaces are not enabled for this account. Open it on the web to keep building.
      </p>
      <Button variant="gradient" size="md" onClick={openOnWeb}>
        Open on web
      </Button>
    </div>
  );
}
