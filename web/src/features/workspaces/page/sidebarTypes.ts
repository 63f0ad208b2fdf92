import type { LucideIcon } from 'lucide-react';
import type { TerminalProvider } from '../../../lib/terminalTypes';
import type { WorkspaceAgent } from '../schemas';
import type { MenuEntry } from './Menu';
import type { SidebarRooms } from './sidebarModel';
import type { WorkspaceView } from './views';

export interface NavItem {
  kind: 'home' | 'inbox' | 'connections' | 'automations';
  label: string;
  icon: LucideIcon;
  count: number;
}

export interface SidebarTerminal {
  id: string;
  title: string;
  provider: TerminalProvider;
  status: string;
}

/** Everything the sidebar shows and does; the page decides what each entry means. */
export interface SidebarModel {
  workspaceId: string;
  name: string;
  iconUrl: string | null;
  navItems: NavItem[];
  view: WorkspaceView;
  select: (view: WorkspaceView) => void;
  /** False only when the backend said this jam is not a workspace. */
  showChannels: boolean;
  roomsLoading: boolean;
  rooms: SidebarRooms | null;
  agents: WorkspaceAgent[];
  terminalsAvailable: boolean;
  terminals: SidebarTerminal[];
  workspaceMenu: MenuEntry[];
  profileMenu: MenuEntry[];
  userName: string;
  avatarUrl: string | null;
  openHome: () => void;
  openMarketplace: () => void;
  openRoom: (roomId: string) => void;
}
