import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { UpdateToastState } from './updateChecker';
import { UpdateToast } from './UpdateToast';

function show(state: UpdateToastState) {
  const handlers = { onRestartNow: vi.fn(), onRetry: vi.fn(), onDismiss: vi.fn() };
  render(<UpdateToast state={state} {...handlers} />);
  return handlers;
}

describe('the update notice', () => {
  const silent: [UpdateToastState][] = [[{ kind: 'idle' }], [{ kind: 'checking', channel: 'beta' }]];
  it.each(silent)('shows nothing while %o', (state) => {
    show(state);
    expect(screen.queryByTestId('update-toast')).toBeNull();
  });

  it.each<[string, UpdateToastState, string, string, string[]]>([
    [
      'a paused restart',
      { kind: 'restarting', channel: 'beta', version: '0.2.0', secondsLeft: 0 },
      'Update installed · 0.2.0',
      'Restart paused. Running terminals must be stopped before Zentravo can restart.',
      ['Restart now'],
    ],
    [
      'an update that did not apply',
      { kind: 'stuck', channel: 'pr-9', headVersion: '0.2.0', runningVersion: '0.1.0' },
      'Update did not apply',
      'Installed 0.2.0 but still running 0.1.0. Not retrying; check the publish job for pr-9.',
      ['Dismiss'],
    ],
    [
      'a retired channel',
      { kind: 'retired', channel: 'pr-9' },
      'pr-9 is no longer published',
      'Back on beta. The next check installs the beta head if it differs from this build.',
      ['Dismiss'],
    ],
    [
      'a failure',
      { kind: 'error', message: 'feed down', reason: 'focus' },
      'Update check failed',
      'feed down',
      ['Try again', 'Dismiss'],
    ],
  ])('tells about %s', (_, state, title, text, buttons) => {
    show(state);
    expect(screen.getByTestId('update-toast-title')).toHaveTextContent(title);
    expect(screen.getByTestId('update-toast-text')).toHaveTextContent(text);
    expect(screen.queryAllByRole('button').map((button) => button.textContent)).toEqual(buttons);
  });

  it.each([
    ['update-restart-now', { kind: 'restarting', channel: 'beta', version: '0.2.0', secondsLeft: 3 }, 'onRestartNow'],
    ['update-retry', { kind: 'error', message: 'x', reason: 'launch' }, 'onRetry'],
    ['update-dismiss', { kind: 'retired', channel: 'pr-9' }, 'onDismiss'],
  ] as const)('%s calls its handler', (testId, state, handler) => {
    const handlers = show(state);
    fireEvent.click(screen.getByTestId(testId));
    expect(handlers[handler]).toHaveBeenCalledTimes(1);
  });
});
