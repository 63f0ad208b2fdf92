import { afterEach, describe, expect, it } from 'vitest';
import { lineForIdentifier, readAppIdentity } from './appIdentity';
import { buildLine, DEFAULT_DOWNLOAD_BASE_URL, parseBuildSettings, type RawBuildSettings } from './buildSettings';
import { setBridge } from './ipc';
import { FakeBridge } from '../test/fakeBridge';

describe('parseBuildSettings', () => {
  it.each<[string, RawBuildSettings, boolean, Partial<ReturnType<typeof parseBuildSettings>>]>([
    [
      'nothing given',
      {},
      false,
      {
        defaultEnvironment: 'production',
        desktopLine: 'beta',
        headSha: null,
        downloadBaseUrl: DEFAULT_DOWNLOAD_BASE_URL,
        updaterDisabled: false,
      },
    ],
    ['nothing given, development', {}, true, { defaultEnvironment: 'local', updaterDisabled: true }],
    ['a preset in other case with blanks', { DEFAULT_ENVIRONMENT: ' Test ' }, false, { defaultEnvironment: 'test' }],
    [
      'a given preset in development',
      { DEFAULT_ENVIRONMENT: 'production' },
      true,
      { defaultEnvironment: 'production' },
    ],
    ['an unknown preset', { DEFAULT_ENVIRONMENT: 'staging' }, false, { defaultEnvironment: 'production' }],
    ['the stable line', { DESKTOP_LINE: 'STABLE' }, false, { desktopLine: 'stable' }],
    ['an unknown line', { DESKTOP_LINE: 'nightly' }, false, { desktopLine: 'beta' }],
    ['a commit id', { DESKTOP_HEAD_SHA: ` ${'a'.repeat(40)} ` }, false, { headSha: 'a'.repeat(40) }],
    ['a blank commit id', { DESKTOP_HEAD_SHA: '  ' }, false, { headSha: null }],
    [
      'a download origin with a slash',
      { DOWNLOAD_BASE_URL: 'https://dl.example/' },
      false,
      { downloadBaseUrl: 'https://dl.example' },
    ],
    ['a blank download origin', { DOWNLOAD_BASE_URL: ' ' }, false, { downloadBaseUrl: DEFAULT_DOWNLOAD_BASE_URL }],
    ['the updater off by "1"', { UPDATER_DISABLED: '1' }, false, { updaterDisabled: true }],
    ['the updater off by "TRUE"', { UPDATER_DISABLED: 'TRUE' }, false, { updaterDisabled: true }],
    ['the updater given "yes"', { UPDATER_DISABLED: 'yes' }, false, { updaterDisabled: false }],
  ])('%s', (_, raw, development, expected) => {
    expect(parseBuildSettings(raw, development)).toMatchObject(expected);
  });
});

describe('app identity', () => {
  afterEach(() => setBridge(null));

  it.each([
    ['the stable identifier', 'com.zentravo.desktop', 'stable'],
    ['the beta identifier with blanks', ' com.zentravo.desktop.beta ', 'beta'],
    ['an unknown identifier', 'com.example.other', 'beta'],
  ])('%s belongs to the %s line', (_, identifier, line) => {
    expect(lineForIdentifier(identifier, buildLine('beta')).line).toBe(line);
  });

  it('stands in with the build line in a plain browser', async () => {
    expect(await readAppIdentity()).toEqual({
      identifier: 'com.zentravo.desktop.beta',
      productName: 'Zentravo Beta',
      version: 'dev',
      line: buildLine('beta'),
      inDesktop: false,
    });
  });

  it('takes the desktop answer and falls back to the beta line for an unknown identifier', async () => {
    setBridge(
      new FakeBridge(async () => ({ identifier: 'com.example.other', productName: 'Other', version: '2.0.0' })),
    );
    expect(await readAppIdentity()).toMatchObject({
      identifier: 'com.example.other',
      version: '2.0.0',
      line: { line: 'beta' },
      inDesktop: true,
    });
  });
});
