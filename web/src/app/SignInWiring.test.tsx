import { render } from '@testing-library/react';
import { useEffect } from 'react';
import { describe, expect, it, vi } from 'vitest';
import type { LineName } from '../lib/buildSettings';
import { SignInWiring } from './SignInWiring';

const current = vi.hoisted((): { scope: string; line: LineName } => ({ scope: 'production', line: 'beta' }));
const mounts = vi.hoisted(() => [] as string[]);

vi.mock('../features/environments/EnvironmentProvider', () => ({ useEnvironment: () => ({ scope: current.scope }) }));
vi.mock('../features/channels/ChannelProvider', async () => {
  const { buildLine: line } = await import('../lib/buildSettings');
  return { useChannel: () => ({ line: line(current.line) }) };
});
vi.mock('../features/auth/AuthProvider', () => ({
  AuthProvider: ({ line }: { line: { scheme: string } }) => {
    // Runs once per mount: a store kept across a change would not add a line.
    useEffect(() => {
      mounts.push(`${current.scope} ${line.scheme}`);
      // eslint-disable-next-line react-hooks/exhaustive-deps -- counts mounts, so it must not run again on a new line
    }, []);
    return null;
  },
}));

describe('SignInWiring', () => {
  it('builds a fresh sign-in store for each backend and app line, and keeps it otherwise', () => {
    const steps: [string, LineName][] = [
      ['production', 'beta'],
      ['production', 'beta'],
      ['127.0.0.1_8787', 'beta'],
      ['127.0.0.1_8787', 'stable'],
    ];
    const { rerender } = render(<SignInWiring>{null}</SignInWiring>);
    for (const [scope, line] of steps) {
      current.scope = scope;
      current.line = line;
      rerender(<SignInWiring>{null}</SignInWiring>);
    }
    expect(mounts).toEqual([
      'production zentravo-desktop-beta',
      '127.0.0.1_8787 zentravo-desktop-beta',
      '127.0.0.1_8787 zentravo-desktop',
    ]);
  });
});
