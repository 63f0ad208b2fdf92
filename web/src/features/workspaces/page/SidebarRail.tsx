import { Blocks, Hash, PanelLeftOpen, SquareTerminal, type LucideIcon } from 'lucide-react';
import { useTooltip } from '../../../components/Tooltip';
import { Avatar } from './Avatar';
import { Menu } from './Menu';
import type { SidebarModel } from './sidebarTypes';

function RailButton({
  icon: Icon,
  label,
  count = 0,
  selected = false,
  onClick,
  testId,
}: {
  icon: LucideIcon;
  label: string;
  count?: number;
  selected?: boolean;
  onClick: () => void;
  testId: string;
}) {
  return (
    <button
      type="button"
      data-testid={testId}
      onClick={onClick}
      className={`relative flex w-14 flex-col items-center gap-0.5 rounded-md py-1.5 text-[10px] ${
        selected
          ? 'bg-secondary-hover text-foreground'
          : 'text-muted-foreground hover:bg-secondary-hover hover:text-foreground'
      }`}
    >
      <Icon className="h-5 w-5" aria-hidden />
      <span className="max-w-full truncate">{label}</span>
      {count > 0 && (
        <span className="absolute right-1 top-0.5 rounded-full bg-accent px-1 text-[10px] text-page">{count}</span>
      )}
    </button>
  );
}

function ExpandButton({ expand }: { expand: () => void }) {
  const { anchor, tooltip } = useTooltip('Expand sidebar', 'right');
  return (
    <>
      <button
        type="button"
        aria-label="Expand sidebar"
        {...anchor}
        onClick={expand}
        className="rounded p-1 text-muted-foreground hover:bg-secondary-hover hover:text-foreground"
      >
        <PanelLeftOpen className="h-4 w-4" aria-hidden />
      </button>
      {tooltip}
    </>
  );
}

/** The collapsed sidebar: one button per place, and the sections that need room expand it again. */
export function SidebarRail({ model, expand }: { model: SidebarModel; expand: () => void }) {
  const letter = model.name.trim().charAt(0).toUpperCase() || 'W';
  return (
    <div className="flex h-full flex-col items-center gap-1 py-3">
      <Menu
        label="Workspace menu"
        testId="workspace-menu"
        placement="right"
        entries={model.workspaceMenu}
        trigger={({ toggle, open }) => (
          <button
            type="button"
            data-testid="workspace-menu-button"
            aria-label={model.name}
            aria-expanded={open}
            onClick={toggle}
            className="mb-2 flex h-10 w-10 items-center justify-center rounded-lg bg-muted font-semibold"
          >
            {model.iconUrl ? <img src={model.iconUrl} alt="" className="h-10 w-10 rounded-lg" /> : letter}
          </button>
        )}
      />
      {model.navItems.map((item) => (
        <RailButton
          key={item.kind}
          testId={`sidebar-nav-${item.kind}`}
          icon={item.icon}
          label={item.label}
          count={item.count}
          selected={model.view.kind === item.kind}
          onClick={() => model.select({ kind: item.kind })}
        />
      ))}
      {model.showChannels && <RailButton testId="rail-channels" icon={Hash} label="Channels" onClick={expand} />}
      <RailButton testId="rail-apps" icon={Blocks} label="Apps & Agents" onClick={expand} />
      {model.terminalsAvailable && (
        <RailButton
          testId="rail-terminals"
          icon={SquareTerminal}
          label="Terminals"
          selected={model.view.kind === 'terminals'}
          onClick={() => model.select({ kind: 'terminals' })}
        />
      )}
      <div className="mt-auto flex flex-col items-center gap-2">
        <Menu
          label="Profile menu"
          testId="profile-menu"
          placement="right"
          entries={model.profileMenu}
          trigger={({ toggle, open }) => (
            <button
              type="button"
              data-testid="profile-menu-button"
              aria-label={model.userName}
              aria-expanded={open}
              onClick={toggle}
              className="relative"
            >
              <Avatar name={model.userName} imageUrl={model.avatarUrl} />
              <span
                aria-label="Online"
                className="absolute bottom-0 right-0 h-2.5 w-2.5 rounded-full border-2 border-element bg-success"
              />
            </button>
          )}
        />
        <ExpandButton expand={expand} />
      </div>
    </div>
  );
}
