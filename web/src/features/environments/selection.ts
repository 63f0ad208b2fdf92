import { z } from 'zod';
import { parseJsonText } from '../../lib/jsonText';
import { customScope, isAllowedOrigin, normalizeOrigin, originHost } from './origin';
import { type PresetName, isPresetName, presetInfo } from './presets';

/** The stored choice of backend. */
export type EnvironmentSelection = { preset: PresetName } | { preset: 'custom'; apiBaseUrl: string; label?: string };

export interface ResolvedEnvironment {
  selection: EnvironmentSelection;
  scope: string;
  apiBaseUrl: string;
  webBaseUrl: string;
  label: string;
  isProduction: boolean;
}

export const ENVIRONMENT_KEY = 'zentravo.desktop.environment';

export function resolveEnvironment(selection: EnvironmentSelection): ResolvedEnvironment {
  if (selection.preset !== 'custom') {
    const preset = presetInfo(selection.preset);
    return {
      selection,
      scope: preset.name,
      apiBaseUrl: preset.apiBaseUrl,
      webBaseUrl: preset.webBaseUrl,
      label: preset.label,
      isProduction: preset.name === 'production',
    };
  }
  const origin = selection.apiBaseUrl.replace(/\/$/, '');
  return {
    selection,
    scope: customScope(origin),
    apiBaseUrl: origin,
    webBaseUrl: origin,
    label: selection.label?.trim() || originHost(origin),
    isProduction: false,
  };
}

// An origin passes only as today's checks normalise and allow it.
const allowedOrigin = z.string().transform((text, context) => {
  const origin = normalizeOrigin(text);
  if (origin !== null && isAllowedOrigin(origin)) return origin;
  context.addIssue({ code: 'custom', message: 'origin outside the allowed hosts' });
  return z.NEVER;
});

const storedSelectionSchema = z.union([
  z.object({ preset: z.string().refine(isPresetName) }),
  z
    // A label that is not text is dropped, not a reason to forget the backend.
    .object({ preset: z.literal('custom'), apiBaseUrl: allowedOrigin, label: z.string().trim().catch('') })
    .transform(({ preset, apiBaseUrl, label }): EnvironmentSelection =>
      label ? { preset, apiBaseUrl, label } : { preset, apiBaseUrl },
    ),
]);

/**
 * Reads the stored selection. Anything that no longer passes today's checks (an origin outside the
 * allowed hosts, a preset that was renamed) gives null, so the default is used without losing the value.
 */
export function parseStoredSelection(text: string | null | undefined): EnvironmentSelection | null {
  return parseJsonText(storedSelectionSchema, text);
}
