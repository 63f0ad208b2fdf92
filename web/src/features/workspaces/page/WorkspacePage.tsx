import { useNavigate } from '@tanstack/react-router';
import { Cable, House, Inbox, Workflow } from 'lucide-react';
import { useMemo, useState } from 'react';
import { errorText } from '../../../lib/ipc';
import { openInBrowser } from '../../../lib/openInBrowser';
import { useRegionKeys } from '../../../lib/regions';
import { useAuth } from '../../auth/AuthProvider';
import { useEnvironment } from '../../environments/EnvironmentProvider';
import { runWithTerminalTransition } from '../../terminals/terminalTransition';
import { useTerminalsController } from '../../terminals/useTerminalsController';
import { resolveWebUrl } from '../cardModel';
import { useWorkspaceData } from '../useWorkspaceData';
import { useWorkspaceList } from '../useWorkspaceList';
import type { MenuEntry } from './Menu';
import { buildSidebarRooms } from './sidebarModel';
import type { NavItem, SidebarModel } from './sidebarTypes';
import { HOME_VIEW, type WorkspaceView } from './views';
import { directChatPath, homePath, roomPath, viewWebPath } from './webPaths';
import { WorkspaceMain } from './WorkspaceMain';
import { WorkspaceSidebar } from './WorkspaceSidebar';

/** The name the page greets and shows: the user name, else the address, else "User". */
export function displayName(userName: string | null | undefined, email: string | null | undefined): string {
  const name = userName?.trim() ?? '';
  if (name !== '') return name;
  return email || 'User';
}

export function WorkspacePage({ jamId }: { jamId: string }) {
  const auth = useAuth();
  const { label, webBaseUrl, openSheet } = useEnvironment();
  const navigate = useNavigate();
  const data = useWorkspaceData(jamId);
  const list = useWorkspaceList();
  const controller = useTerminalsController(jamId);
  const [view, setView] = useState<WorkspaceView>(HOME_VIEW);
  const [openError, setOpenError] = useState<string | null>(null);
  useRegionKeys();

  const openWeb = (path: string) => {
    setOpenError(null);
    openInBrowser(resolveWebUrl(path, webBaseUrl) ?? webBaseUrl).catch((error: unknown) =>
      setOpenError(errorText(error)),
    );
  };
  const signOut = () => {
    setOpenError(null);
    runWithTerminalTransition('sign out', () => auth.signOut()).catch((error: unknown) =>
      setOpenError(errorText(error)),
    );
  };

  const session = auth.session;
  const userName = displayName(session?.userName, session?.email);
  const avatarUrl = resolveWebUrl(session?.userImage, webBaseUrl);
  const flagOff = data.workspacesEnabled === false;

  const navItems = workspaceNavItems(flagOff, controller.pendingCount);
  const go = (to: '/settings/devices' | '/preview' | '/workspaces') => void navigate({ to });

  const workspaceMenu: MenuEntry[] = [
    { label: 'All workspaces', onSelect: () => go('/workspaces'), testId: 'menu-all-workspaces' },
    { label: 'Open on web', onSelect: () => openWeb(homePath(jamId)), testId: 'menu-open-web' },
    { label: 'Refresh', onSelect: data.refetch, testId: 'menu-refresh' },
  ];
  const profileMenu = profileMenuEntries(label, openSheet, go, signOut);

  const rooms = useMemo(() => (data.rooms ? buildSidebarRooms(data.rooms.rooms, jamId) : null), [data.rooms, jamId]);
  const listedName = list.workspaces.find((workspace) => workspace.id === jamId)?.name;

  const sidebar: SidebarModel = {
    workspaceId: jamId,
    name: data.jam?.name || listedName || 'Workspace',
    iconUrl: resolveWebUrl(data.jam?.iconUrl, webBaseUrl),
    navItems,
    view,
    select: setView,
    showChannels: !flagOff,
    roomsLoading: data.isLoading,
    rooms,
    agents: data.shell?.agents ?? [],
    terminalsAvailable: controller.available,
    terminals: controller.terminals,
    workspaceMenu,
    profileMenu,
    userName,
    avatarUrl,
    openHome: () => openWeb(homePath(jamId)),
    openMarketplace: () => openWeb('/marketplace'),
    openRoom: (roomId) => openWeb(roomPath(jamId, roomId)),
  };

  return (
    <div data-testid="workspace-screen" className="flex min-h-0 flex-1 bg-page">
      <WorkspaceSidebar model={sidebar} />
      <WorkspaceMain
        view={view}
        controller={controller}
        error={data.error}
        isLoading={data.isLoading}
        workspacesEnabled={data.workspacesEnabled}
        label={label}
        hasSession={session !== null}
        userName={userName}
        greetingName={session?.userName}
        avatarUrl={avatarUrl}
        openError={openError}
        select={setView}
        refetch={data.refetch}
        openWeb={openWeb}
        homePath={homePath(jamId)}
        viewPath={viewWebPath(jamId, view)}
        sendPrompt={(text) => openWeb(directChatPath(jamId, text))}
        openWidget={(path) => openWeb(path === '' ? homePath(jamId) : `/jam/${data.jam?.id ?? jamId}${path}`)}
      />
    </div>
  );
}

/** Home always; the views a workspace adds only when the backend has workspaces on for this account. */
function workspaceNavItems(flagOff: boolean, pendingCount: number): NavItem[] {
  const items: NavItem[] = [{ kind: 'home', label: 'Home', icon: House, count: 0 }];
  if (!flagOff) {
    items.push(
      { kind: 'inbox', label: 'Inbox', icon: Inbox, count: pendingCount },
      { kind: 'connections', label: 'Connections', icon: Cable, count: 0 },
      { kind: 'automations', label: 'Automations', icon: Workflow, count: 0 },
    );
  }
  return items;
}

/** The profile menu: the backend, this device, builds, all workspaces and signing out. */
function profileMenuEntries(
  environmentLabel: string,
  openSheet: () => void,
  go: (to: '/settings/devices' | '/preview' | '/workspaces') => void,
  signOut: () => void,
): MenuEntry[] {
  return [
    { label: `Environment · ${environmentLabel}`, onSelect: openSheet, testId: 'menu-environment' },
    { label: 'Devices & remote control', onSelect: () => go('/settings/devices'), testId: 'menu-devices' },
    { label: 'Builds & channels', onSelect: () => go('/preview'), testId: 'menu-builds' },
    { label: 'All workspaces', onSelect: () => go('/workspaces'), testId: 'menu-profile-workspaces' },
    { label: 'Sign out', onSelect: signOut, destructive: true, testId: 'menu-sign-out' },
  ];
}
