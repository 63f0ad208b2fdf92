// The backends this app knows by name. Custom origins are allowed only on the hosts the desktop's own
// backend rule, content-security policy and fetch scope admit, so a link can never point the page at a
// backend the native side would refuse anyway.
export const MAKER_DOMAIN = 'zentravo.com';
export const SERVERLESS_DOMAIN = 'vercel.app';

export type PresetName = 'production' | 'test' | 'local';
export type EnvironmentPreset = PresetName | 'custom';

export interface PresetInfo {
  name: PresetName;
  label: string;
  apiBaseUrl: string;
  webBaseUrl: string;
}

export const PRESETS: readonly PresetInfo[] = [
  {
    name: 'production',
    label: 'Production',
    apiBaseUrl: `https://${MAKER_DOMAIN}`,
    webBaseUrl: `https://${MAKER_DOMAIN}`,
  },
  {
    name: 'test',
    label: 'Test',
    apiBaseUrl: `https://test.${MAKER_DOMAIN}`,
    webBaseUrl: `https://test.${MAKER_DOMAIN}`,
  },
  { name: 'local', label: 'Local', apiBaseUrl: 'http://localhost:3000', webBaseUrl: 'http://localhost:3000' },
];

/** What the custom-origin field shows as an example: a preview deployment on the serverless host. */
export const CUSTOM_ORIGIN_PLACEHOLDER = `https://zentravo-git-my-branch.${SERVERLESS_DOMAIN}`;

export function isPresetName(value: string): value is PresetName {
  return value === 'production' || value === 'test' || value === 'local';
}

export function presetInfo(name: PresetName): PresetInfo {
  // The table covers every name, so the lookup cannot miss.
  return PRESETS.find((preset) => preset.name === name) as PresetInfo;
}
