import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { TerminalSummary } from '../../../lib/terminalTypes';
import { CaptainDrafts } from '../captainDrafts';
import type { TerminalsController } from '../controllerTypes';
import { ActiveTerminalWorkspace } from './ActiveTerminalWorkspace';

// The emulator needs a real layout engine; these tests are about the header's flows.
vi.mock('./TerminalSurface', () => ({ TerminalSurface: () => null }));

function stale(more: Partial<TerminalSummary>): TerminalSummary {
  return {
    id: 't1',
    title: 'Fix login',
    provider: 'claude-code',
    cwd: '/home/ann/src',
    status: 'unknown',
    exitCode: null,
    ...more,
  } as TerminalSummary;
}

function fakeController(discard: () => Promise<void> = async () => {}) {
  const calls: string[] = [];
  const controller = {
    messages: [],
    questions: [],
    captainDrafts: new CaptainDrafts(),
    discardUnknownTerminal: vi.fn(async () => {
      calls.push('discard');
      await discard();
    }),
    createTerminal: vi.fn(async (input: unknown) => {
      calls.push(`create ${JSON.stringify(input)}`);
      return stale({ id: 't2', status: 'starting' });
    }),
  } as unknown as TerminalsController;
  return { controller, calls };
}

afterEach(() => vi.restoreAllMocks());

describe('discarding a stale terminal', () => {
  it.each<[string, Partial<TerminalSummary>, string, string[]]>([
    [
      'a Claude Code terminal in the home folder asks for a project folder',
      { cwd: '/home/ann/' },
      'Discard only this stale record, then choose a project folder for the new Claude Code terminal?',
      ['discard', 'back', 'new'],
    ],
    [
      'an agent in a project folder starts again there',
      { provider: 'codex' },
      'Discard only this stale record and start a new agent in the same folder?',
      ['discard', 'create {"provider":"codex","title":"Fix login","cwd":"/home/ann/src"}', 'back'],
    ],
    [
      'a legacy shell is only discarded',
      { provider: 'shell' },
      'start a new agent in the same folder?',
      ['discard', 'back'],
    ],
  ])('%s', async (_, more, question, expected) => {
    const asked = vi.spyOn(window, 'confirm').mockReturnValue(true);
    const { controller, calls } = fakeController();
    render(
      <ActiveTerminalWorkspace
        terminal={stale(more)}
        controller={controller}
        homeDirectory="/home/ann"
        onBack={() => calls.push('back')}
        onNew={() => calls.push('new')}
      />,
    );
    fireEvent.click(screen.getByTestId('terminal-discard'));
    await waitFor(() => expect(calls).toEqual(expected));
    expect(asked.mock.calls[0]?.[0]).toContain(question);
  });

  it('does nothing when declined, and after a failure the button works again without leaving', async () => {
    const asked = vi.spyOn(window, 'confirm').mockReturnValue(false);
    let fail!: (error: Error) => void;
    const { controller, calls } = fakeController(() => new Promise((_, reject) => (fail = reject)));
    const onBack = vi.fn();
    render(
      <ActiveTerminalWorkspace
        terminal={stale({})}
        controller={controller}
        homeDirectory={null}
        onBack={onBack}
        onNew={onBack}
      />,
    );
    const button = screen.getByTestId('terminal-discard');
    fireEvent.click(button);
    await waitFor(() => expect(asked).toHaveBeenCalledTimes(1));
    expect(calls).toEqual([]);

    asked.mockReturnValue(true);
    fireEvent.click(button);
    await waitFor(() => expect(button).toBeDisabled());
    await act(async () => fail(new Error('terminal is busy')));
    await waitFor(() => expect(button).toBeEnabled());
    expect(calls).toEqual(['discard']);
    expect(onBack).not.toHaveBeenCalled();
  });
});
