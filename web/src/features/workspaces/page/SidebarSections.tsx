import { Archive, Check, Compass, Ellipsis, Plus } from 'lucide-react';
import type { ReactNode } from 'react';
import type { WorkspaceRoom } from '../schemas';
import { ProviderIcon } from './ProviderIcon';
import { rowClass } from './sidebarRows';
import { IconButton } from './SidebarIconButton';
import { agentName, initials, roomMark } from './sidebarModel';
import type { SidebarModel } from './sidebarTypes';

function Section({
  title,
  actions,
  children,
  testId,
}: {
  title: ReactNode;
  actions?: ReactNode;
  children: ReactNode;
  testId: string;
}) {
  return (
    <section data-testid={testId} className="group/section mt-4">
      <div className="flex items-center gap-1 px-2 pb-1 text-xs font-semibold uppercase tracking-wide text-muted-foreground">
        <div className="min-w-0 flex-1">{title}</div>
        {actions}
      </div>
      <div className="flex flex-col gap-0.5">{children}</div>
    </section>
  );
}

function RoomMarkIcon({ room }: { room: WorkspaceRoom }) {
  const mark = roomMark(room);
  if (mark === 'archived') return <Archive className="h-3.5 w-3.5 shrink-0" aria-label="Archived" />;
  if (mark === 'merged') return <Check className="h-3.5 w-3.5 shrink-0" aria-label="Merged" />;
  return <span className="mx-1 h-1.5 w-1.5 shrink-0 rounded-full bg-current" aria-hidden />;
}

function RoomRow({
  model,
  room,
  options,
  indent = false,
}: {
  model: SidebarModel;
  room: WorkspaceRoom;
  options: boolean;
  indent?: boolean;
}) {
  const selected = model.view.kind === 'room' && model.view.roomId === room.id;
  return (
    <div className={`group/row flex items-center ${indent ? 'pl-4' : ''}`}>
      <button
        type="button"
        data-testid={`sidebar-room-${room.id}`}
        className={rowClass(selected)}
        onClick={() => model.select({ kind: 'room', roomId: room.id, title: room.title })}
      >
        <RoomMarkIcon room={room} />
        <span className="truncate">{room.title}</span>
      </button>
      {options && (
        <button
          type="button"
          aria-label={`Channel options: ${room.title}`}
          title="Channel options · on web"
          onClick={() => model.openRoom(room.id)}
          className="invisible rounded p-1 text-muted-foreground hover:text-foreground focus-visible:visible group-focus-within/row:visible group-hover/row:visible"
        >
          <Ellipsis className="h-4 w-4" aria-hidden />
        </button>
      )}
    </div>
  );
}

/** The workspace's channels, or placeholders while they load. */
export function ChannelsSection({ model }: { model: SidebarModel }) {
  if (!model.showChannels) return null;
  return (
    <Section
      title="Channels"
      testId="sidebar-channels"
      actions={
        <IconButton label="Add channel · on web" onClick={model.openHome}>
          <Plus className="h-3.5 w-3.5" aria-hidden />
        </IconButton>
      }
    >
      {model.rooms === null ? (
        model.roomsLoading ? (
          Array.from({ length: 3 }, (_, i) => <div key={i} className="mx-2 my-1 h-4 animate-pulse rounded bg-muted" />)
        ) : (
          <p className="px-2 text-xs text-muted-foreground">Channels unavailable</p>
        )
      ) : (
        model.rooms.channels.map((room) => <RoomRow key={room.id} model={model} room={room} options />)
      )}
    </Section>
  );
}

/** The Zentravo assistant, the workspace's agents and its apps with their goals. */
export function AppsSection({ model }: { model: SidebarModel }) {
  const { view, select } = model;
  return (
    <Section
      title="Apps & Agents"
      testId="sidebar-apps"
      actions={
        <>
          <IconButton
            label="Agent Marketplace · on web"
            onClick={model.openMarketplace}
            // Transparent rather than hidden until shown: a hidden button takes no focus, so Tab would pass it by.
            className="opacity-0 focus-visible:opacity-100 group-hover/section:opacity-100"
          >
            <Compass className="h-3.5 w-3.5" aria-hidden />
          </IconButton>
          <IconButton label="Add app or agent · on web" onClick={model.openMarketplace}>
            <Plus className="h-3.5 w-3.5" aria-hidden />
          </IconButton>
        </>
      }
    >
      <button
        type="button"
        data-testid="sidebar-dm"
        className={rowClass(view.kind === 'dm')}
        onClick={() => select({ kind: 'dm' })}
      >
        <span className="inline-flex h-5 w-5 shrink-0 items-center justify-center rounded bg-primary-gradient text-[10px] font-bold text-primary-foreground">
          Z
        </span>
        <span className="truncate">Zentravo</span>
      </button>
      {model.agents.map((agent) => {
        const name = agentName(agent);
        return (
          <button
            key={agent.id}
            type="button"
            data-testid={`sidebar-agent-${agent.id}`}
            className={rowClass(view.kind === 'agent' && view.agentId === agent.id)}
            onClick={() => select({ kind: 'agent', agentId: agent.id, name })}
          >
            <span className="inline-flex h-5 w-5 shrink-0 items-center justify-center rounded-full bg-muted/25 text-[10px] font-semibold text-foreground">
              {initials(name)}
            </span>
            <span className="truncate">{name}</span>
          </button>
        );
      })}
      {model.rooms?.appGroups.map(({ app, goals }) => (
        <div key={app.id} data-testid={`sidebar-app-${app.id}`}>
          <RoomRow model={model} room={app} options={false} />
          {goals.map((goal) => (
            <RoomRow key={goal.id} model={model} room={goal} options indent />
          ))}
        </div>
      ))}
    </Section>
  );
}

/** The workspace's terminals that are not archived, and the way to a new one. */
export function TerminalsSection({ model }: { model: SidebarModel }) {
  const { view, select } = model;
  const chosenTerminal = view.kind === 'terminals' ? view.terminalId : undefined;
  if (!model.terminalsAvailable) return null;
  return (
    <Section
      testId="sidebar-terminals"
      title={
        <button
          type="button"
          data-testid="sidebar-terminals-header"
          className={`uppercase ${view.kind === 'terminals' && !chosenTerminal ? 'text-foreground' : ''}`}
          onClick={() => select({ kind: 'terminals' })}
        >
          Terminals
        </button>
      }
      actions={
        <IconButton label="New terminal" onClick={() => select({ kind: 'terminals', openNew: true })}>
          <Plus className="h-3.5 w-3.5" aria-hidden />
        </IconButton>
      }
    >
      {model.terminals
        .filter((terminal) => terminal.status !== 'archived')
        .map((terminal) => (
          <button
            key={terminal.id}
            type="button"
            data-testid={`sidebar-terminal-${terminal.id}`}
            className={rowClass(chosenTerminal === terminal.id)}
            onClick={() => select({ kind: 'terminals', terminalId: terminal.id })}
          >
            <ProviderIcon provider={terminal.provider} size="sm" />
            <span className="truncate">{terminal.title}</span>
          </button>
        ))}
    </Section>
  );
}
