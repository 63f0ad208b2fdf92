import { Link } from '@tanstack/react-router';
import type { ReactNode } from 'react';
import { useAuth } from '../features/auth/AuthProvider';
import { useChannel } from '../features/channels/ChannelProvider';
import { EnvironmentPill } from '../features/environments/EnvironmentPill';
import { runWithTerminalTransition } from '../features/terminals/terminalTransition';
import { Button } from './Button';

/** The bar above the workspace list and the devices screen; `children` is the page's own title or back button. */
export function TopBar({ children }: { children?: ReactNode }) {
  const auth = useAuth();
  const { line } = useChannel();
  const account = auth.session?.email ?? auth.session?.userName ?? '';

  const signOut = () => {
    runWithTerminalTransition('sign out', () => auth.signOut()).catch((error: unknown) =>
      console.error('[sign out]', error),
    );
  };

  return (
    <header className="flex h-14 shrink-0 items-center gap-4 border-b border-border bg-element px-4">
      <Link to="/workspaces" data-testid="top-bar-home" className="font-semibold text-foreground">
        Zentravo
      </Link>
      <div className="flex min-w-0 flex-1 items-center gap-2">{children}</div>
      <nav className="flex shrink-0 items-center gap-3 text-sm">
        <Link
          to="/settings/devices"
          data-testid="top-bar-devices"
          className="text-muted-foreground hover:text-foreground"
        >
          Devices
        </Link>
        <Link to="/preview" data-testid="top-bar-preview" className="text-muted-foreground hover:text-foreground">
          {line.line === 'beta' ? 'Builds & channels' : 'About'}
        </Link>
        <EnvironmentPill />
        {account && (
          <span data-testid="top-bar-account" className="max-w-[14rem] truncate text-muted-foreground">
            {account}
          </span>
        )}
        <Button variant="secondary" size="sm" busy={auth.isLoading} onClick={signOut} data-testid="top-bar-sign-out">
          Sign out
        </Button>
      </nav>
    </header>
  );
}
