// Settings fixed when the bundle is built. The build writes the raw texts into `__BUILD_SETTINGS__`
// (see vite.config.ts); the rules that turn them into values live here so they can be checked in tests.

export type EnvironmentPreset = 'production' | 'test' | 'local';
export type LineName = 'stable' | 'beta';

/** One app line: each installs as its own app with its own deep-link scheme and update channel. */
export interface BuildLine {
  line: LineName;
  productName: string;
  identifier: string;
  scheme: string;
  defaultChannel: string;
}

export const BUILD_LINES: readonly BuildLine[] = [
  {
    line: 'stable',
    productName: 'Zentravo',
    identifier: 'com.zentravo.desktop',
    scheme: 'zentravo-desktop',
    defaultChannel: 'stable',
  },
  {
    line: 'beta',
    productName: 'Zentravo Beta',
    identifier: 'com.zentravo.desktop.beta',
    scheme: 'zentravo-desktop-beta',
    defaultChannel: 'beta',
  },
];

export function buildLine(name: LineName): BuildLine {
  // The table holds both names, so the lookup cannot miss.
  return BUILD_LINES.find((row) => row.line === name)!;
}

export const DEFAULT_DOWNLOAD_BASE_URL = 'https://downloads.zentravo.com';

/** The texts as the build received them; any of them may be missing. */
export interface RawBuildSettings {
  DEFAULT_ENVIRONMENT?: string | undefined;
  DESKTOP_LINE?: string | undefined;
  DESKTOP_HEAD_SHA?: string | undefined;
  DOWNLOAD_BASE_URL?: string | undefined;
  UPDATER_DISABLED?: string | undefined;
}

export interface BuildSettings {
  defaultEnvironment: EnvironmentPreset;
  desktopLine: LineName;
  /** The build's commit id, or null when the build was not told one. */
  headSha: string | null;
  downloadBaseUrl: string;
  updaterDisabled: boolean;
}

const PRESETS: readonly string[] = ['production', 'test', 'local'];

function text(value: string | undefined): string {
  return (value ?? '').trim();
}

/** Applies the settings' rules; a development build talks to a local backend and never updates itself. */
export function parseBuildSettings(raw: RawBuildSettings, development: boolean): BuildSettings {
  const environment = text(raw.DEFAULT_ENVIRONMENT).toLowerCase();
  const line = text(raw.DESKTOP_LINE).toLowerCase();
  const sha = text(raw.DESKTOP_HEAD_SHA);
  const download = text(raw.DOWNLOAD_BASE_URL).replace(/\/$/, '');
  const updaterOff = text(raw.UPDATER_DISABLED).toLowerCase();
  return {
    defaultEnvironment: PRESETS.includes(environment)
      ? (environment as EnvironmentPreset)
      : development
        ? 'local'
        : 'production',
    desktopLine: line === 'stable' ? 'stable' : 'beta',
    headSha: sha === '' ? null : sha,
    downloadBaseUrl: download === '' ? DEFAULT_DOWNLOAD_BASE_URL : download,
    updaterDisabled: development || updaterOff === '1' || updaterOff === 'true',
  };
}

declare const __BUILD_SETTINGS__: RawBuildSettings | undefined;

export function readBuildSettings(): BuildSettings {
  const raw = typeof __BUILD_SETTINGS__ === 'undefined' ? {} : __BUILD_SETTINGS__;
  return parseBuildSettings(raw, import.meta.env.DEV);
}
