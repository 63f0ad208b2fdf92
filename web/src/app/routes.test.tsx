import { createMemoryHistory, RouterProvider } from '@tanstack/react-router';
import { render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { AuthState } from '../features/auth/AuthProvider';
import { otpSearchSchema } from '../features/auth/otpNavigation';
import { previewSearchSchema } from '../features/channels/previewSearch';
import { publicOnlyGuard, signedInGuard } from './guards';
import { createAppRouter } from './router';

type AuthView = Pick<AuthState, 'status' | 'session' | 'accessToken' | 'isLoading'>;

const user = { userId: 'u1', userName: 'ada', userImage: null, email: 'ada@example.com', admin: false, expiresAt: 1 };
const SIGNED_IN: AuthView = { status: 'signed_in', session: user, accessToken: 't', isLoading: false };
const SIGNED_OUT: AuthView = { status: 'signed_out', session: null, accessToken: null, isLoading: false };
const RESTORING: AuthView = { status: 'restoring', session: null, accessToken: null, isLoading: true };

let auth: AuthView = SIGNED_OUT;
vi.mock('../features/auth/AuthProvider', () => ({ useAuth: () => auth }));
// The bar reads every store; these tests are about where each path leads.
vi.mock('../components/TopBar', () => ({ TopBar: () => null }));
// So do the screens' own pieces: the backend pill, the builds link and the link settings.
vi.mock('../features/environments/EnvironmentPill', () => ({ EnvironmentPill: () => null }));
vi.mock('../features/channels/ChannelProvider', async (load) => ({
  ...(await load<typeof import('../features/channels/ChannelProvider')>()),
  useChannel: () => ({ ready: false, line: { line: 'beta' }, isDefault: true }),
}));
vi.mock('../features/deviceLink/DeviceLinkProvider', () => ({ useDeviceLink: () => ({ status: null }) }));
vi.mock('../features/channels/useChannelList', () => ({ useChannelList: () => ({ isPending: true }) }));
// The workspace screens read their backend's data; here they only need to be reached.
vi.mock('../features/environments/EnvironmentProvider', () => ({
  useEnvironment: () => ({ label: 'Local', webBaseUrl: 'http://localhost:3000', scope: 'local', openSheet: () => {} }),
}));
vi.mock('../features/workspaces/useWorkspaceList', () => ({
  useWorkspaceList: () => ({ workspaces: [], isLoading: true, error: null, refetch: () => {} }),
}));
vi.mock('../features/workspaces/useWorkspaceData', () => ({
  useWorkspaceData: () => ({ isLoading: true, error: null, workspacesEnabled: undefined, refetch: () => {} }),
}));
vi.mock('../features/terminals/TerminalScopeProvider', async () => {
  const { TerminalModels } = await import('../features/terminals/terminalModels');
  const models = new TerminalModels();
  return { useTerminalScopeId: () => null, useTerminalModels: () => models };
});

describe('guards', () => {
  it.each<[string, AuthView, ReturnType<typeof signedInGuard>, ReturnType<typeof publicOnlyGuard>]>([
    ['signed in', SIGNED_IN, { show: 'screen' }, { redirect: '/workspaces' }],
    ['signed out', SIGNED_OUT, { redirect: '/login' }, { show: 'screen' }],
    ['restoring', RESTORING, { show: 'loading' }, { show: 'loading' }],
    ['signed in without a token', { ...SIGNED_IN, accessToken: null }, { redirect: '/login' }, { show: 'screen' }],
    ['signing in by code', { ...SIGNED_OUT, isLoading: true }, { show: 'loading' }, { show: 'screen' }],
    [
      'busy while a session is still held',
      { ...SIGNED_OUT, session: user, isLoading: true },
      { redirect: '/login' },
      { show: 'screen' },
    ],
  ])('%s', (_, state, signedIn, publicOnly) => {
    expect(signedInGuard(state)).toEqual(signedIn);
    expect(publicOnlyGuard(state)).toEqual(publicOnly);
  });
});

describe('routes', () => {
  it.each<[string, AuthView, string, string, string]>([
    ['the root, signed out', SIGNED_OUT, '/', '/login', 'login-screen'],
    ['the root, signed in', SIGNED_IN, '/', '/workspaces', 'workspaces-screen'],
    ['an unknown path, signed out', SIGNED_OUT, '/no/such/screen', '/login', 'login-screen'],
    ['an unknown path, signed in', SIGNED_IN, '/no/such/screen', '/workspaces', 'workspaces-screen'],
    ['the sign-in screen, signed in', SIGNED_IN, '/login', '/workspaces', 'workspaces-screen'],
    ['the code screen, signed in', SIGNED_IN, '/login/otp', '/workspaces', 'workspaces-screen'],
    ['the code screen, signed out', SIGNED_OUT, '/login/otp?email=ada%40example.com', '/login/otp', 'otp-screen'],
    ['the code screen without an address', SIGNED_OUT, '/login/otp', '/login', 'login-screen'],
    [
      'the code screen with an address that is no text',
      SIGNED_OUT,
      '/login/otp?email=%7B%22a%22%3A1%7D',
      '/login',
      'login-screen',
    ],
    [
      'the builds screen with a channel that is no text',
      SIGNED_OUT,
      '/preview?channel=%5B1%5D',
      '/preview',
      'preview-screen',
    ],
    ['the devices screen, signed out', SIGNED_OUT, '/settings/devices', '/login', 'login-screen'],
    ['the devices screen, signed in', SIGNED_IN, '/settings/devices', '/settings/devices', 'devices-screen'],
    ['a workspace, signed in', SIGNED_IN, '/workspace/jam-1', '/workspace/jam-1', 'workspace-screen'],
    [
      'a path below a workspace, signed in',
      SIGNED_IN,
      '/workspace/jam-1/terminal/t1',
      '/workspaces',
      'workspaces-screen',
    ],
    ['a workspace while restoring', RESTORING, '/workspace/jam-1', '/workspace/jam-1', 'loading-screen'],
    ['the sign-in screen while restoring', RESTORING, '/login', '/login', 'loading-screen'],
    ['the builds screen, signed out', SIGNED_OUT, '/preview', '/preview', 'preview-screen'],
  ])('%s', async (_, state, path, landing, testId) => {
    auth = state;
    const history = createMemoryHistory({ initialEntries: [path] });
    const router = createAppRouter(history);
    render(<RouterProvider router={router} />);

    expect(await screen.findByTestId(testId)).toBeInTheDocument();
    await waitFor(() => expect(router.state.location.pathname).toBe(landing));
    // Redirects replace the entry, so "back" never returns to a screen that would only redirect again.
    expect(history.length).toBe(1);
  });
});

describe('route queries', () => {
  // The router has already read each value as JSON where it could, so a link's "123" arrives as a number.
  it.each<[string, unknown, string | undefined]>([
    ['an address', 'ada@example.com', 'ada@example.com'],
    ['an address with spaces around it', '  ada@example.com ', 'ada@example.com'],
    ['a number', 123, '123'],
    ['a boolean', true, 'true'],
    ['an object', { a: 1 }, undefined],
    ['a list', ['ada@example.com'], undefined],
    ['null', null, undefined],
    ['nothing', undefined, undefined],
  ])('the code screen reads %s', (_, email, expected) => {
    expect(otpSearchSchema.parse({ email })).toEqual({ email: expected });
  });

  it.each<[unknown, string | undefined]>([
    ['pr-40', 'pr-40'],
    [123, '123'],
    [{ name: 'pr-40' }, undefined],
    [undefined, undefined],
  ])('the builds screen reads the channel %j as %j', (channel, expected) => {
    expect(previewSearchSchema.parse({ channel })).toEqual({ channel: expected });
  });
});
