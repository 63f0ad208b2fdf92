import { Blocks, Hash, PanelLeftOpen, SquareTerminal, type LucideIcon } from 'lucide-react';
import { useTooltip } from '../../../components/Tooltip';
import { OnlineAvatar, SidebarMenu } from './SidebarMenu';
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
      <SidebarMenu
        menu="workspace"
        model={model}
        placement="right"
        buttonLabel={model.name}
        className="mb-2 flex h-10 w-10 items-center justify-center rounded-lg bg-muted font-semibold"
      >
        {model.iconUrl ? <img src={model.iconUrl} alt="" className="h-10 w-10 rounded-lg" /> : letter}
      </SidebarMenu>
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
        <SidebarMenu menu="profile" model={model} placement="right" buttonLabel={model.userName} className="relative">
          <OnlineAvatar model={model} />
        </SidebarMenu>
        <ExpandButton expand={expand} />
      </div>
    </div>
  );
}
