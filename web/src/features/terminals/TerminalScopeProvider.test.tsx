import { render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setBridge } from '../../lib/ipc';
import { FakeBridge } from '../../test/fakeBridge';
import { holdDeviceLinkForTransition } from '../deviceLink/holds';
import { TerminalScopeProvider, useTerminalScopeId } from './TerminalScopeProvider';

const auth = { session: { userId: 'ann' }, accessToken: 'tok' };
vi.mock('../auth/AuthProvider', () => ({ useAuth: () => auth }));
vi.mock('../environments/EnvironmentProvider', () => ({
  useEnvironment: () => ({ apiBaseUrl: 'https://api.example' }),
}));

function Scope() {
  return <p data-testid="scope">{useTerminalScopeId() ?? 'none'}</p>;
}

afterEach(() => vi.restoreAllMocks());

describe('TerminalScopeProvider', () => {
  it('hides the application until the account is bound, then publishes the scope', async () => {
    let bind!: (binding: unknown) => void;
    setBridge(
      new FakeBridge(async (cmd) => {
        if (cmd === 'terminal_runtime_enabled') return true;
        if (cmd === 'terminal_bind_principal') return new Promise((resolve) => (bind = resolve));
        return null;
      }),
    );
    render(
      <TerminalScopeProvider>
        <Scope />
      </TerminalScopeProvider>,
    );
    expect(screen.getByText('Securing the local terminal session…')).toBeInTheDocument();
    expect(screen.queryByTestId('scope')).toBeNull();
    await vi.waitFor(() => expect(bind).toBeDefined());
    bind({ scopeId: 'scope-ann', userId: 'ann' });
    expect(await screen.findByTestId('scope')).toHaveTextContent('scope-ann');
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('shows the application with the paused banner and no scope when binding is refused', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    setBridge(
      new FakeBridge(async (cmd) => {
        if (cmd === 'terminal_runtime_enabled') return true;
        if (cmd === 'terminal_bind_principal') throw 'the backend rejected the desktop session (HTTP 401)';
        return null;
      }),
    );
    render(
      <TerminalScopeProvider>
        <Scope />
      </TerminalScopeProvider>,
    );
    expect(await screen.findByRole('alert')).toHaveTextContent(
      'Local terminals are paused: the backend rejected the desktop session (HTTP 401)',
    );
    expect(screen.getByTestId('scope')).toHaveTextContent('none');
  });

  it('tries a binding refused during a transition again once the transition is over', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    let reserved = true;
    const bridge = new FakeBridge(async (cmd) => {
      if (cmd === 'terminal_runtime_enabled') return true;
      if (cmd === 'terminal_bind_principal') {
        if (reserved) throw 'a confirmed terminal transition is already in progress';
        return { scopeId: 'scope-ann', userId: 'ann' };
      }
      return null;
    });
    setBridge(bridge);
    const release = await holdDeviceLinkForTransition();
    render(
      <TerminalScopeProvider>
        <Scope />
      </TerminalScopeProvider>,
    );
    expect(await screen.findByRole('alert')).toHaveTextContent(
      'a confirmed terminal transition is already in progress',
    );
    await vi.waitFor(() => expect(bridge.calls.filter((c) => c.cmd === 'terminal_bind_principal')).toHaveLength(2));
    reserved = false;
    release();
    await vi.waitFor(() => expect(screen.getByTestId('scope')).toHaveTextContent('scope-ann'));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('in a plain browser shows the application at once under the local key', () => {
    render(
      <TerminalScopeProvider>
        <Scope />
      </TerminalScopeProvider>,
    );
    expect(screen.getByTestId('scope')).toHaveTextContent('["https://api.example","ann"]');
  });

  it('refuses to be read outside its provider', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => render(<Scope />)).toThrow('useTerminalScopeId must be used within TerminalScopeProvider');
  });
});
