export const SIDEBAR_COLLAPSED_PREFIX = 'zentravo.desktop.sidebar-collapsed.';

/** Missing or unreadable storage means the sidebar is expanded. */
export function readSidebarCollapsed(workspaceId: string, storage: Storage | null = safeStorage()): boolean {
  try {
    return storage?.getItem(SIDEBAR_COLLAPSED_PREFIX + workspaceId) === '1';
  } catch {
    return false;
  }
}

/** The choice is a convenience: a storage that refuses the write only means it is forgotten. */
export function writeSidebarCollapsed(
  workspaceId: string,
  collapsed: boolean,
  storage: Storage | null = safeStorage(),
): void {
  try {
    storage?.setItem(SIDEBAR_COLLAPSED_PREFIX + workspaceId, collapsed ? '1' : '0');
  } catch {
    // forgotten, as above
  }
}

function safeStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}
