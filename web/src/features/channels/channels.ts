// The rules of release channels that need no desktop: which names exist, which line a channel belongs to,
// what a channel's pointer looks like, and the texts the screens build from them.
import { z } from 'zod';
import type { BuildLine } from '../../lib/buildSettings';

export const CHANNEL_NAME = /^[a-z0-9-]{1,40}$/;
const PR_CHANNEL = /^pr-[1-9]\d{0,6}$/;
const DEV_CHANNEL = /^dev-[a-z0-9][a-z0-9-]{0,35}$/;

export const CHANNEL_KEY = 'zentravo.desktop.updateChannel';
export const LAST_INSTALL_KEY = 'zentravo.desktop.lastInstallVersion';
export const UPDATES_FILE = 'updates.json';

export type ChannelFamily = 'stable' | 'beta' | 'pr' | 'dev' | 'none';

export function isChannelName(name: string): boolean {
  return CHANNEL_NAME.test(name);
}

export function channelFamily(name: string): ChannelFamily {
  if (name === 'stable') return 'stable';
  if (name === 'beta') return 'beta';
  if (PR_CHANNEL.test(name)) return 'pr';
  if (DEV_CHANNEL.test(name)) return 'dev';
  return 'none';
}

/** The channels a beta app may follow; the stable app follows "stable" and nothing else. */
export function isBetaFollowable(name: string): boolean {
  const family = channelFamily(name);
  return family === 'beta' || family === 'pr' || family === 'dev';
}

/** The channel the app follows, from what updates.json holds; anything unusable falls back to the default. */
export function resolveChannel(line: BuildLine, stored: string | null | undefined): string {
  if (line.line !== 'beta') return 'stable';
  const name = (stored ?? '').trim();
  return isChannelName(name) && isBetaFollowable(name) ? name : line.defaultChannel;
}

export const PLATFORMS = [
  ['darwin-aarch64', 'macOS (Apple silicon)'],
  ['darwin-x86_64', 'macOS (Intel)'],
  ['windows-x86_64', 'Windows'],
  ['linux-x86_64', 'Linux'],
] as const;

type PlatformName = (typeof PLATFORMS)[number][0];
const PLATFORM_NAMES = PLATFORMS.map(([name]) => name) as [PlatformName, ...PlatformName[]];

const platformBuild = z.object({
  installerUrl: z.url(),
  updaterUrl: z.url(),
  signature: z.string().min(1),
});

const nullableText = z.string().nullable();

export const channelPointerSchema = z.object({
  schemaVersion: z.literal(1),
  channel: z.string().regex(CHANNEL_NAME),
  line: z.enum(['stable', 'beta']),
  kind: z.enum(['stable', 'beta', 'pr', 'dev']),
  version: z.string().min(1),
  releaseTag: nullableText,
  headSha: z.string().regex(/^[0-9a-f]{7,40}$/),
  branch: nullableText,
  prNumber: z.number().int().positive().nullable(),
  title: nullableText,
  runId: z.number().int().min(0).nullable(),
  builtAt: z.iso.datetime({ offset: true }),
  notarized: z.boolean(),
  recommendedEnvironment: nullableText,
  releasePath: z.string().min(1),
  // A partial record: a pointer lists only the platforms it was built for, and names outside the list fail.
  platforms: z
    .partialRecord(z.enum(PLATFORM_NAMES), platformBuild)
    .refine((value) => Object.keys(value).length > 0, 'at least one platform'),
});

export type ChannelPointer = z.infer<typeof channelPointerSchema>;

export function platformLabels(pointer: ChannelPointer): string[] {
  return PLATFORMS.filter(([name]) => pointer.platforms[name] !== undefined).map(([, label]) => label);
}

const KIND_ORDER: Record<string, number> = { beta: 0, pr: 1, dev: 2 };

/** What the builds screen lists: beta-line pointers of a known family, by kind, newest first within a kind. */
export function listedPointers(pointers: readonly ChannelPointer[], query: string): ChannelPointer[] {
  const wanted = query.trim().toLowerCase();
  return pointers
    .filter((pointer) => pointer.line === 'beta' && channelFamily(pointer.channel) !== 'none')
    .filter((pointer) => wanted === '' || searchText(pointer).includes(wanted))
    .sort(
      (a, b) => (KIND_ORDER[a.kind] ?? 3) - (KIND_ORDER[b.kind] ?? 3) || Date.parse(b.builtAt) - Date.parse(a.builtAt),
    );
}

function searchText(pointer: ChannelPointer): string {
  const pr = pointer.prNumber === null ? '' : `#${pointer.prNumber}`;
  return [pointer.channel, pointer.title ?? '', pointer.branch ?? '', pointer.version, pointer.headSha, pr]
    .join(' ')
    .toLowerCase();
}

export function shortSha(sha: string): string {
  return sha.slice(0, 7);
}

/** Download progress as the update notice shows it. */
export interface UpdateProgress {
  downloaded: number;
  total: number | null;
  phase: 'downloading' | 'installing';
}

export const updateProgressSchema = z.object({
  downloaded: z.number().nonnegative(),
  total: z.number().nonnegative().nullable(),
  phase: z.enum(['downloading', 'installing']),
});

export const STARTING_DOWNLOAD = 'Starting download…';

function megabytes(bytes: number): string {
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}

export function progressText(progress: UpdateProgress | null): string {
  if (progress === null) return STARTING_DOWNLOAD;
  if (progress.phase === 'installing') return 'Installing…';
  const { downloaded, total } = progress;
  if (total !== null && total > 0) {
    const percent = Math.min(100, Math.round((downloaded / total) * 100));
    return `Downloading… ${percent}% (${megabytes(downloaded)} of ${megabytes(total)})`;
  }
  return `Downloading… ${megabytes(downloaded)}`;
}

/** How long ago a moment was, never negative; old moments give their local date instead. */
export function describeAge(moment: Date | number | string, now: number = Date.now()): string {
  const at = new Date(moment);
  const seconds = Math.max(0, Math.floor((now - at.getTime()) / 1000));
  if (seconds < 60) return 'just now';
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`;
  if (seconds < 86_400) return `${Math.floor(seconds / 3600)}h ago`;
  if (seconds < 30 * 86_400) return `${Math.floor(seconds / 86_400)}d ago`;
  return at.toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' });
}

export interface DiagnosticsFacts {
  productName: string;
  runningVersion: string;
  line: string;
  channel: string;
  headSha: string | null;
  environmentLabel: string;
  downloadBaseUrl: string;
}

export function diagnosticsLine(facts: DiagnosticsFacts): string {
  return [
    `${facts.productName} ${facts.runningVersion}`,
    `line ${facts.line}`,
    `channel ${facts.channel}`,
    `commit ${facts.headSha ?? 'unknown'}`,
    `environment ${facts.environmentLabel}`,
    `releases ${facts.downloadBaseUrl}`,
  ].join(' · ');
}
