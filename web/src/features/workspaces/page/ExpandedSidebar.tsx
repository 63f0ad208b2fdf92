import { ChevronDown, PanelLeftClose } from 'lucide-react';
import { IconButton } from './SidebarIconButton';
import { OnlineAvatar, SidebarMenu } from './SidebarMenu';
import { AppsSection, ChannelsSection, TerminalsSection } from './SidebarSections';
import { ROW, rowClass } from './sidebarRows';
import type { SidebarModel } from './sidebarTypes';

export function ExpandedSidebar({ model, collapse }: { model: SidebarModel; collapse: () => void }) {
  const { view, select } = model;
  return (
    <>
      <div className="flex items-center gap-2 border-b border-border p-3">
        <div className="min-w-0 flex-1">
          <SidebarMenu
            menu="workspace"
            model={model}
            placement="below"
            className={`${ROW} font-semibold hover:bg-secondary-hover`}
          >
            {(open) => (
              <>
                {model.iconUrl && <img src={model.iconUrl} alt="" className="h-6 w-6 shrink-0 rounded" />}
                <span data-testid="workspace-name" className="truncate">
                  {model.name}
                </span>
                <ChevronDown
                  className={`h-4 w-4 shrink-0 transition-transform ${open ? 'rotate-180' : ''}`}
                  aria-hidden
                />
              </>
            )}
          </SidebarMenu>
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

        <ChannelsSection model={model} />
        <AppsSection model={model} />
        <TerminalsSection model={model} />
      </div>

      <ProfileBar model={model} collapse={collapse} />
    </>
  );
}

/** Who is signed in, with the profile menu, and the way to fold the sidebar away. */
function ProfileBar({ model, collapse }: { model: SidebarModel; collapse: () => void }) {
  return (
    <div className="flex items-center gap-1 border-t border-border p-2">
      <div className="min-w-0 flex-1">
        <SidebarMenu menu="profile" model={model} placement="above" className={`${ROW} hover:bg-secondary-hover`}>
          <span className="relative">
            <OnlineAvatar model={model} />
          </span>
          <span className="min-w-0 flex-1">
            <span className="block truncate text-foreground">{model.userName}</span>
            <span className="block text-xs text-muted-foreground">Online</span>
          </span>
        </SidebarMenu>
      </div>
      <IconButton label="Collapse sidebar" onClick={collapse}>
        <PanelLeftClose className="h-4 w-4" aria-hidden />
      </IconButton>
    </div>
  );
}
