import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { EnvironmentProvider, useEnvironment } from './EnvironmentProvider';
import { EnvironmentSheet } from './EnvironmentSheet';

const STORED = 'settings.json:zentravo.desktop.environment';

function Current() {
  const { ready, label, scope } = useEnvironment();
  return <output data-testid="current">{ready ? `${label} ${scope}` : 'loading'}</output>;
}

async function renderSheet() {
  render(
    <EnvironmentProvider>
      <Current />
      <EnvironmentSheet />
    </EnvironmentProvider>,
  );
  await waitFor(() => expect(screen.getByTestId('current')).not.toHaveTextContent('loading'));
}

const shortcut = () => fireEvent.keyDown(window, { key: 'E', ctrlKey: true, shiftKey: true });

afterEach(() => window.localStorage.clear());

describe('the environment sheet', () => {
  it('opens and closes with the shortcut and closes with Escape', async () => {
    await renderSheet();
    shortcut();
    expect(screen.getByTestId('environment-sheet')).toBeInTheDocument();
    expect(screen.getByTestId('environment-option-local')).toBeChecked();
    shortcut();
    expect(screen.queryByTestId('environment-sheet')).toBeNull();
    shortcut();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByTestId('environment-sheet')).toBeNull();
  });

  it.each([
    ['localhost:3000', 'Release builds can only target zentravo.com, *.zentravo.com, *.vercel.app, or localhost'],
    ['ftp://x', 'Enter a URL like https://test.zentravo.com or http://localhost:3000'],
  ])('refuses the custom origin %j and changes nothing', async (typed, text) => {
    await renderSheet();
    shortcut();
    fireEvent.click(screen.getByTestId('environment-option-custom'));
    fireEvent.change(screen.getByTestId('environment-custom-origin'), { target: { value: typed } });
    fireEvent.click(screen.getByTestId('environment-apply'));

    expect(await screen.findByTestId('environment-sheet-error')).toHaveTextContent(text);
    expect(window.localStorage.getItem(STORED)).toBeNull();
    fireEvent.change(screen.getByTestId('environment-custom-origin'), { target: { value: typed + ' ' } });
    expect(screen.queryByTestId('environment-sheet-error')).toBeNull();
  });

  it('applies a custom origin: stored, current, and the sheet closes', async () => {
    await renderSheet();
    shortcut();
    fireEvent.click(screen.getByTestId('environment-option-custom'));
    fireEvent.change(screen.getByTestId('environment-custom-origin'), {
      target: { value: 'http://127.0.0.1:8787/some/path' },
    });
    await act(async () => fireEvent.click(screen.getByTestId('environment-apply')));

    await waitFor(() => expect(screen.queryByTestId('environment-sheet')).toBeNull());
    expect(screen.getByTestId('current')).toHaveTextContent('127.0.0.1:8787 127.0.0.1_8787');
    expect(JSON.parse(window.localStorage.getItem(STORED)!)).toEqual({
      preset: 'custom',
      apiBaseUrl: 'http://127.0.0.1:8787',
    });

    shortcut();
    expect(screen.getByTestId('environment-custom-origin')).toHaveValue('http://127.0.0.1:8787');
  });
});
