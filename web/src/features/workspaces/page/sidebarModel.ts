import { z } from 'zod';
import type { WorkspaceAgent, WorkspaceRoom } from '../schemas';

export type RoomKind = 'channel' | 'app' | 'goal' | 'terminal';

export interface AppGroup {
  app: WorkspaceRoom;
  goals: WorkspaceRoom[];
}

export interface SidebarRooms {
  channels: WorkspaceRoom[];
  appGroups: AppGroup[];
}

// What the backend says about a room's place in the workspace. It is free-form metadata, so anything
// unknown or of another kind reads as a plain channel that works towards no app.
const workspaceMetaSchema = z
  .object({
    kind: z.enum(['channel', 'app', 'goal', 'terminal']).catch('channel'),
    appRoomId: z.string().min(1).nullable().catch(null),
  })
  .catch({ kind: 'channel', appRoomId: null });

const workspaceMeta = (room: WorkspaceRoom) => workspaceMetaSchema.parse(room.metadata?.workspace);

export function roomKind(room: WorkspaceRoom): RoomKind {
  return workspaceMeta(room).kind;
}

export function isArchivedRoom(room: WorkspaceRoom): boolean {
  return room.isArchived === true || room.state === 'merged';
}

/** The app room a goal room works towards, when it names one. */
export function goalAppId(room: WorkspaceRoom): string | null {
  return workspaceMeta(room).appRoomId;
}

export type RoomMark = 'archived' | 'merged' | 'dot';

export function roomMark(room: WorkspaceRoom): RoomMark {
  if (room.isArchived === true) return 'archived';
  if (room.state === 'merged') return 'merged';
  return 'dot';
}

const roomTime = (room: WorkspaceRoom) => room.createdAt ?? room.lastActivityAt ?? 0;

function newestFirst(rooms: WorkspaceRoom[]): WorkspaceRoom[] {
  return [...rooms].sort((a, b) => roomTime(b) - roomTime(a) || a.title.localeCompare(b.title));
}

function group(rooms: WorkspaceRoom[]): SidebarRooms {
  const appGroups: AppGroup[] = [];
  const byApp = new Map<string, AppGroup>();
  for (const room of rooms) {
    if (roomKind(room) !== 'app') continue;
    const entry = { app: room, goals: [] };
    appGroups.push(entry);
    byApp.set(room.id, entry);
  }
  const channels: WorkspaceRoom[] = [];
  for (const room of rooms) {
    const kind = roomKind(room);
    if (kind === 'app') continue;
    const app = kind === 'goal' ? byApp.get(goalAppId(room) ?? '') : undefined;
    if (app) app.goals.push(room);
    else channels.push(room);
  }
  return { channels, appGroups };
}

/**
 * The sidebar's rooms. Apps are grouped over every room, archived ones included, so a goal keeps its
 * place under an app that was archived; only active channels are listed.
 */
export function buildSidebarRooms(rooms: readonly WorkspaceRoom[], workspaceId: string): SidebarRooms {
  const others = rooms.filter((room) => room.id !== workspaceId);
  const active = newestFirst(others.filter((room) => !isArchivedRoom(room)));
  const archived = newestFirst(others.filter(isArchivedRoom));
  const all = group([...active, ...archived]);
  const grouped = new Set(all.appGroups.flatMap(({ app, goals }) => [app.id, ...goals.map((goal) => goal.id)]));
  return {
    channels: group(active).channels.filter((room) => !grouped.has(room.id)),
    appGroups: all.appGroups,
  };
}

export function agentName(agent: WorkspaceAgent): string {
  const display = agent.displayName?.trim() ?? '';
  if (display !== '') return display;
  return `@${agent.agentUsername || 'agent'}`;
}

/** Up to two letters: the first of each of the first two words. */
export function initials(name: string): string {
  const letters = name
    .split(/\s+/)
    .filter((word) => word !== '')
    .slice(0, 2)
    .map((word) => word.charAt(0).toUpperCase())
    .join('');
  return letters === '' ? 'U' : letters;
}

/** A room title without the channel sign it may already carry, so it is shown with exactly one. */
export function channelTitle(title: string): string {
  return `#${title.startsWith('#') ? title.slice(1) : title}`;
}
