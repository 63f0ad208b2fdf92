import type { ChannelPointer } from '../features/channels/channels';

/** A valid beta pointer; tests change only what their case is about. */
export function pointer(overrides: Partial<ChannelPointer> = {}): ChannelPointer {
  return {
    schemaVersion: 1,
    channel: 'beta',
    line: 'beta',
    kind: 'beta',
    version: '0.2.0-beta.4',
    releaseTag: null,
    headSha: 'abcdef0123456789',
    branch: 'main',
    prNumber: null,
    title: null,
    runId: 7,
    builtAt: '2026-12-01T10:00:00Z',
    notarized: true,
    recommendedEnvironment: null,
    releasePath: 'beta/0.2.0-beta.4',
    platforms: {
      'linux-x86_64': { installerUrl: 'https://d.example/a', updaterUrl: 'https://d.example/b', signature: 's' },
    },
    ...overrides,
  };
}
