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

/**
 * Reads the stored selection. Anything that no longer passes today's checks (an origin outside the
 * allowed hosts, a preset that was renamed) gives null, so the default is used without losing the value.
 */
export function parseStoredSelection(text: string | null | undefined): EnvironmentSelection | null {
  if (text == null) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return null;
  const record = value as Record<string, unknown>;
  const preset = record.preset;
  if (typeof preset !== 'string') return null;
  if (isPresetName(preset)) return { preset };
  if (preset !== 'custom' || typeof record.apiBaseUrl !== 'string') return null;
  const origin = normalizeOrigin(record.apiBaseUrl);
  if (origin === null || !isAllowedOrigin(origin)) return null;
  const label = typeof record.label === 'string' ? record.label.trim() : '';
  return label ? { preset, apiBaseUrl: origin, label } : { preset, apiBaseUrl: origin };
}
