import { z } from 'zod';
import { type BuildLine, BUILD_LINES, buildLine, readBuildSettings } from './buildSettings';
import { invoke, isDesktop } from './ipc';

export const appIdentitySchema = z.object({
  identifier: z.string(),
  productName: z.string(),
  version: z.string(),
});

export type AppIdentity = z.infer<typeof appIdentitySchema>;

/** What the page knows about the app it runs in, with the app line it belongs to. */
export interface AppIdentityInfo extends AppIdentity {
  line: BuildLine;
  inDesktop: boolean;
}

export function fetchAppIdentity(): Promise<AppIdentity> {
  return invoke('app_identity', {}, appIdentitySchema);
}

/** The line whose identifier the app reports; an unknown identifier belongs to the build's own line. */
export function lineForIdentifier(identifier: string, fallback: BuildLine): BuildLine {
  const wanted = identifier.trim();
  return BUILD_LINES.find((row) => row.identifier === wanted) ?? fallback;
}

/**
 * Read afresh on every call: the desktop's answer is the truth, and a plain browser preview stands in
 * with the build's own line. A desktop failure reaches the caller.
 */
export async function readAppIdentity(): Promise<AppIdentityInfo> {
  const fallback = buildLine(readBuildSettings().desktopLine);
  if (!isDesktop()) {
    return {
      identifier: fallback.identifier,
      productName: fallback.productName,
      version: 'dev',
      line: fallback,
      inDesktop: false,
    };
  }
  const identity = await fetchAppIdentity();
  return { ...identity, line: lineForIdentifier(identity.identifier, fallback), inDesktop: true };
}
