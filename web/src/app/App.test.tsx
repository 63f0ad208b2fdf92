import { render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { App } from './App';
import { MISSING_ROOT, start } from './start';

vi.mock('../features/environments/EnvironmentProvider', () => ({
  EnvironmentProvider: ({ children }: { children: unknown }) => children,
  useEnvironment: () => ({ ready: false }),
}));

describe('start-up', () => {
  it('refuses a page without the root element and renders nothing', () => {
    document.body.innerHTML = '<div id="app"></div>';
    expect(() => start(document)).toThrow(MISSING_ROOT);
    expect(MISSING_ROOT).toBe('Desktop root element #root is missing from index.html');
    expect(document.body.innerHTML).toBe('<div id="app"></div>');
  });

  it('shows only the settings loading screen until the stored backend choice is read', () => {
    render(<App />);
    expect(screen.getByTestId('loading-screen')).toHaveTextContent('Loading settings…');
    expect(screen.queryByTestId('login-screen')).not.toBeInTheDocument();
  });
});
