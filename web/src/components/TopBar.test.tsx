import { createMemoryHistory, createRootRoute, createRouter, RouterProvider } from '@tanstack/react-router';
import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { buildLine, type LineName } from '../lib/buildSettings';
import { TopBar } from './TopBar';

const auth = vi.hoisted(() => ({
  session: null as null | { email: string | null; userName: string | null },
  isLoading: false,
  signOut: vi.fn<() => Promise<void>>(),
}));
const channels = vi.hoisted((): { line: unknown } => ({ line: null }));
const transition = vi.hoisted(() =>
  vi.fn(async (_verb: string, action: () => Promise<void>) => (await action(), true)),
);

vi.mock('../features/auth/AuthProvider', () => ({ useAuth: () => auth }));
vi.mock('../features/channels/ChannelProvider', () => ({ useChannel: () => channels }));
vi.mock('../features/environments/EnvironmentPill', () => ({ EnvironmentPill: () => null }));
vi.mock('../features/terminals/terminalTransition', () => ({ runWithTerminalTransition: transition }));

function renderBar() {
  const router = createRouter({
    routeTree: createRootRoute({ component: () => <TopBar /> }),
    history: createMemoryHistory({ initialEntries: ['/'] }),
  });
  render(<RouterProvider router={router} />);
  return screen.findByTestId('top-bar-sign-out');
}

describe('TopBar', () => {
  it.each<[LineName, typeof auth.session, string, string | null]>([
    ['beta', { email: 'ada@example.com', userName: 'ada' }, 'Builds & channels', 'ada@example.com'],
    ['stable', { email: null, userName: 'ada' }, 'About', 'ada'],
    ['stable', null, 'About', null],
  ])('on the %s line names the builds link and the account', async (line, session, builds, account) => {
    channels.line = buildLine(line);
    auth.session = session;
    await renderBar();

    expect(screen.getByTestId('top-bar-preview')).toHaveTextContent(builds);
    if (account === null) expect(screen.queryByTestId('top-bar-account')).not.toBeInTheDocument();
    else expect(screen.getByTestId('top-bar-account')).toHaveTextContent(account);
  });

  it('signs out inside the terminal transition and logs a failure with its tag', async () => {
    channels.line = buildLine('beta');
    const failure = new Error('network down');
    auth.signOut.mockRejectedValueOnce(failure);
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    fireEvent.click(await renderBar());

    await waitFor(() => expect(log).toHaveBeenCalledWith('[sign out]', failure));
    expect(transition).toHaveBeenCalledWith('sign out', expect.any(Function));
    log.mockRestore();
  });

  it('shows sign-out busy while the sign-in store works', async () => {
    channels.line = buildLine('beta');
    auth.isLoading = true;
    const button = await renderBar();
    expect(button).toBeDisabled();
    expect(button).toHaveAttribute('aria-busy', 'true');
    auth.isLoading = false;
  });
});
