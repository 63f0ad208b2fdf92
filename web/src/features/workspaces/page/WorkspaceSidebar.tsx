import { useState } from 'react';
import { ExpandedSidebar } from './ExpandedSidebar';
import { readSidebarCollapsed, writeSidebarCollapsed } from './sidebarCollapse';
import { SidebarRail } from './SidebarRail';
import type { SidebarModel } from './sidebarTypes';

export function WorkspaceSidebar({ model }: { model: SidebarModel }) {
  const { workspaceId } = model;
  const [state, setState] = useState(() => ({ workspaceId, collapsed: readSidebarCollapsed(workspaceId) }));
  // Each workspace keeps its own choice; another workspace's must never carry over.
  let collapsed = state.collapsed;
  if (state.workspaceId !== workspaceId) {
    collapsed = readSidebarCollapsed(workspaceId);
    setState({ workspaceId, collapsed });
  }

  const setCollapsed = (value: boolean) => {
    writeSidebarCollapsed(workspaceId, value);
    setState({ workspaceId, collapsed: value });
  };

  return (
    <nav
      aria-label="Workspace sidebar"
      data-testid="workspace-sidebar"
      data-region="sidebar"
      data-collapsed={collapsed ? 'true' : 'false'}
      className={`relative flex h-full shrink-0 flex-col border-r border-border bg-element ${
        collapsed ? 'w-[72px]' : 'w-[280px]'
      }`}
    >
      {collapsed ? (
        <SidebarRail model={model} expand={() => setCollapsed(false)} />
      ) : (
        <ExpandedSidebar model={model} collapse={() => setCollapsed(true)} />
      )}
    </nav>
  );
}
