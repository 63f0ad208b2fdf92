import { Archive, Check, ChevronDown, Compass, Ellipsis, PanelLeftClose, Plus } from 'lucide-react';
import { type ReactNode, useEffect, useRef, useState } from 'react';
import type { WorkspaceRoom } from '../schemas';
import { Avatar } from './Avatar';
import { Menu } from './Menu';
import { ProviderIcon } from './ProviderIcon';
import { agentName, initials, roomMark } from './sidebarModel';
import type { SidebarModel } from './sidebarTypes';

const ROW = 'flex w-full min-w-0 items-center gap-2 rounded-md px-2 py-1.5 text-left text-sm';
const rowClass = (selected: boolean) =>
  `${ROW} ${selected ? 'bg-secondary-hover text-foreground' : 'text-muted-foreground hover:bg-secondary-hover hover:text-foreground'}`;

// A native tooltip outlives the press that opens a dialog: it stays drawn over the backdrop until the pointer
// moves. This one is part of the page, so it sits under any backdrop, and a press hides it at once.
const TOOLTIP_DELAY_MS = 500;

function IconButton({
  label,
  onClick,
  className = '',
  children,
}: {
  label: string;
  onClick: () => void;
  className?: string;
  children: ReactNode;
}) {
  const [tip, setTip] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const hide = () => {
    clearTimeout(timer.current);
    setTip(false);
  };
  useEffect(() => () => clearTimeout(timer.current), []);
  return (
    <span className="relative inline-flex">
      <button
        type="button"
        aria-label={label}
        onClick={() => {
          hide();
          onClick();
        }}
        onPointerEnter={() => {
          clearTimeout(timer.current);
          timer.current = setTimeout(() => setTip(true), TOOLTIP_DELAY_MS);
        }}
        onPointerLeave={hide}
        onPointerDown={hide}
        onFocus={(event) => {
          if (event.currentTarget.matches(':focus-visible')) setTip(true);
        }}
        onBlur={hide}
        className={`rounded p-1 text-muted-foreground hover:bg-secondary-hover hover:text-foreground ${className}`}
      >
        {children}
      </button>
      {tip && (
        <span
          role="tooltip"
          className="pointer-events-none absolute right-0 top-full z-20 mt-1 whitespace-nowrap rounded-md border border-border bg-popover px-2 py-1 text-xs font-normal normal-case tracking-normal text-popover-foreground shadow-lg"
        >
          {label}
        </span>
      )}
    </span>
  );
}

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

export function ExpandedSidebar({ model, collapse }: { model: SidebarModel; collapse: () => void }) {
  const { view, select } = model;
  const chosenTerminal = view.kind === 'terminals' ? view.terminalId : undefined;
  return (
    <>
      <div className="flex items-center gap-2 border-b border-border p-3">
        <div className="min-w-0 flex-1">
          <Menu
            label="Workspace menu"
            testId="workspace-menu"
            placement="below"
            entries={model.workspaceMenu}
            trigger={({ open, toggle }) => (
              <button
                type="button"
                data-testid="workspace-menu-button"
                onClick={toggle}
                aria-expanded={open}
                className={`${ROW} font-semibold hover:bg-secondary-hover`}
              >
                {model.iconUrl && <img src={model.iconUrl} alt="" className="h-6 w-6 shrink-0 rounded" />}
                <span data-testid="workspace-name" className="truncate">
                  {model.name}
                </span>
                <ChevronDown
                  className={`h-4 w-4 shrink-0 transition-transform ${open ? 'rotate-180' : ''}`}
                  aria-hidden
                />
              </button>
            )}
          />
        </div>
      </div>

      <div className="min-h-0 flex-1 overflow-y-auto p-2">
        <div className="flex flex-col gap-0.5">
          {model.navItems.map((item) => (
            <button
              key={item.kind}
              type="button"
              data-testid={`sidebar-nav-${item.kind}`}
              className={rowClass(view.kind === item.kind)}
              onClick={() => select({ kind: item.kind })}
            >
              <item.icon className="h-4 w-4 shrink-0" aria-hidden />
              <span className="flex-1 truncate">{item.label}</span>
              {item.count > 0 && (
                <span className="rounded-full bg-accent px-1.5 text-[11px] text-page">{item.count}</span>
              )}
            </button>
          ))}
        </div>

        {model.showChannels && (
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
                Array.from({ length: 3 }, (_, i) => (
                  <div key={i} className="mx-2 my-1 h-4 animate-pulse rounded bg-muted" />
                ))
              ) : (
                <p className="px-2 text-xs text-muted-foreground">Channels unavailable</p>
              )
            ) : (
              model.rooms.channels.map((room) => <RoomRow key={room.id} model={model} room={room} options />)
            )}
          </Section>
        )}

        <Section
          title="Apps & Agents"
          testId="sidebar-apps"
          actions={
            <>
              <IconButton
                label="Agent Marketplace · on web"
                onClick={model.openMarketplace}
                className="invisible focus-visible:visible group-hover/section:visible"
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

        {model.terminalsAvailable && (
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
        )}
      </div>

      <div className="flex items-center gap-1 border-t border-border p-2">
        <div className="min-w-0 flex-1">
          <Menu
            label="Profile menu"
            testId="profile-menu"
            placement="above"
            entries={model.profileMenu}
            trigger={({ toggle, open }) => (
              <button
                type="button"
                data-testid="profile-menu-button"
                aria-expanded={open}
                onClick={toggle}
                className={`${ROW} hover:bg-secondary-hover`}
              >
                <span className="relative">
                  <Avatar name={model.userName} imageUrl={model.avatarUrl} />
                  <span
                    aria-label="Online"
                    className="absolute bottom-0 right-0 h-2.5 w-2.5 rounded-full border-2 border-element bg-success"
                  />
                </span>
                <span className="min-w-0 flex-1">
                  <span className="block truncate text-foreground">{model.userName}</span>
                  <span className="block text-xs text-muted-foreground">Online</span>
                </span>
              </button>
            )}
          />
        </div>
        <IconButton label="Collapse sidebar" onClick={collapse}>
          <PanelLeftClose className="h-4 w-4" aria-hidden />
        </IconButton>
      </div>
    </>
  );
}
