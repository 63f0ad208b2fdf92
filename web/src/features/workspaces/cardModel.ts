import type { JamSummary } from './schemas';

export type WorkspaceKind = 'agent' | 'web-app';
export type WorkspaceStage = 'published' | 'building' | 'planning' | 'idle';

/** What a workspace card shows of one list item. */
export interface WorkspaceSummary {
  id: string;
  name: string;
  description: string | null;
  kind: WorkspaceKind;
  stage: WorkspaceStage;
  coverUrl: string | null;
  iconUrl: string | null;
  isPublic: boolean;
  lastActivityAt: number;
  createdAt: number;
  primaryRoomId: string | null;
  hasPublishedRoom: boolean;
  organizationId: string | null;
}

/**
 * A link or image address the backend gives relative to the web app, made absolute against the web
 * origin; an absolute http(s) address stays as it is.
 */
export function resolveWebUrl(value: string | null | undefined, webOrigin: string): string | null {
  const text = value?.trim() ?? '';
  if (text === '') return null;
  if (/^https?:\/\//i.test(text)) return text;
  const origin = webOrigin.endsWith('/') ? webOrigin.slice(0, -1) : webOrigin;
  return `${origin}${text.startsWith('/') ? '' : '/'}${text}`;
}

const BUILDING_STATES = new Set([
  'building',
  'needs-review',
  'needs-attention',
  'conflict',
  'awaiting_user_decision',
  'merging',
  'merged',
]);
const PLANNING_STATES = new Set(['planning', 'question', 'answered']);

function stageOf(item: JamSummary): WorkspaceStage {
  if (item.hasPublishedRoom) return 'published';
  const states = item.roomStates ?? [];
  if (states.some((state) => BUILDING_STATES.has(state))) return 'building';
  if (states.some((state) => PLANNING_STATES.has(state))) return 'planning';
  return 'idle';
}

function trimmed(value: string | null | undefined): string | null {
  const text = value?.trim() ?? '';
  return text === '' ? null : text;
}

export function toWorkspaceSummary(item: JamSummary, webOrigin: string): WorkspaceSummary {
  const type = item.type?.toLowerCase();
  const coverUrl =
    [item.coverImageUrl, item.previewPosterUrl, item.previewScreenshotUrl]
      .map((url) => resolveWebUrl(url, webOrigin))
      .find((url) => url !== null) ?? null;
  return {
    id: item.id,
    name: trimmed(item.name) ?? 'Untitled workspace',
    description: trimmed(item.description),
    kind: type === 'agent' || type === 'claw' ? 'agent' : 'web-app',
    stage: stageOf(item),
    coverUrl,
    iconUrl: resolveWebUrl(item.iconUrl, webOrigin),
    isPublic: item.isPublic ?? false,
    lastActivityAt: Math.max(item.lastEditedAt ?? 0, item.updatedAt ?? 0, item.createdAt),
    createdAt: item.createdAt,
    primaryRoomId: trimmed(item.primaryRoomId),
    hasPublishedRoom: item.hasPublishedRoom ?? false,
    organizationId: item.organizationId ?? null,
  };
}

/** A stable hue per workspace id, so a card without a cover keeps its colour from one visit to the next. */
export function coverHue(id: string): number {
  let hash = 0;
  for (let i = 0; i < id.length; i++) hash = (Math.imul(hash, 31) + id.charCodeAt(i)) | 0;
  return Math.abs(hash) % 360;
}

export function coverGradient(id: string): string {
  const h = coverHue(id);
  return `linear-gradient(135deg, hsl(${h} 60% 28%), hsl(${(h + 40) % 360} 70% 18%))`;
}
