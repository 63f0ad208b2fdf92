// Paths of the web app's pages for what the desktop does not show itself; the caller puts the
// environment's web origin in front and opens the result in the browser.
import type { SectionName, WorkspaceView } from './views';

const enc = encodeURIComponent;

/** The workspace's own room carries the view to open; any other room is a page of its own. */
export function roomPath(workspaceId: string, roomId: string, view = 'home'): string {
  const path = `/jam/${enc(workspaceId)}/room/${enc(roomId)}`;
  return roomId === workspaceId ? `${path}?view=${view}` : path;
}

export function homePath(workspaceId: string): string {
  return roomPath(workspaceId, workspaceId, 'home');
}

/** UTF-8 text as standard Base64: the prompt is URL-encoded first so every character fits in one byte. */
function promptParam(prompt: string): string {
  return enc(btoa(enc(prompt)));
}

export function directChatPath(workspaceId: string, prompt?: string): string {
  const path = roomPath(workspaceId, workspaceId, 'dm');
  const text = prompt?.trim() ?? '';
  return text === '' ? path : `${path}&prompt=${promptParam(text)}`;
}

export function sectionPath(workspaceId: string, section: SectionName): string {
  return `/jam/${enc(workspaceId)}/${section}`;
}

export function viewWebPath(workspaceId: string, view: WorkspaceView): string {
  switch (view.kind) {
    case 'home':
    case 'terminals':
      return homePath(workspaceId);
    case 'dm':
      return directChatPath(workspaceId);
    case 'room':
      return roomPath(workspaceId, view.roomId);
    case 'agent':
      return sectionPath(workspaceId, 'agents');
    case 'inbox':
    case 'connections':
    case 'automations':
      return sectionPath(workspaceId, view.kind);
  }
}
