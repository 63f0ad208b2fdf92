import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { ProviderQuestion } from '../controllerTypes';
import { CompactQuestionCard } from './CompactQuestionCard';

function question(more: Partial<ProviderQuestion>): ProviderQuestion {
  return {
    id: 'provider:e1',
    eventId: 'e1',
    terminalId: 't1',
    provider: 'codex',
    kind: 'permission',
    title: 'Run a command?',
    body: 'Codex wants to run a command.',
    command: 'rm -rf build',
    occurredAt: '2026-12-13T04:00:00Z',
    blocking: true,
    structuredAnswer: true,
    status: 'pending',
    ...more,
  };
}

function controller(fail = false) {
  const outcome = () => (fail ? Promise.reject(new Error('question already settled')) : Promise.resolve());
  return {
    answerQuestion: vi.fn(outcome),
    replyToQuestion: vi.fn(outcome),
    dismissQuestion: vi.fn(outcome),
  };
}

describe('the compact question card', () => {
  it.each([
    ['Allow once', [{ action: 'allow' }, 'Allowed']],
    ['Deny', [{ action: 'deny', message: 'Denied in Zentravo' }, 'Denied']],
  ])('%s answers the permission', async (label, [decision, answer]) => {
    const ops = controller();
    render(<CompactQuestionCard question={question({})} terminalTitle="Fix login" controller={ops} onOpenTerminal={() => {}} />);
    fireEvent.click(screen.getByText(label as string));
    await waitFor(() => expect(ops.answerQuestion).toHaveBeenCalledWith('provider:e1', decision, answer));
  });

  it('sends a reply as typed, shows a failure under the card and lets the user try again', async () => {
    const ops = controller(true);
    render(
      <CompactQuestionCard
        question={question({ kind: 'question', structuredAnswer: false, blocking: false })}
        terminalTitle="Fix login"
        controller={ops}
        onOpenTerminal={() => {}}
      />,
    );
    const input = screen.getByPlaceholderText('Reply to Codex…');
    const send = screen.getByText('Send');
    expect(send).toBeDisabled();
    fireEvent.change(input, { target: { value: ' yes, go on ' } });
    fireEvent.click(send);
    await waitFor(() => expect(screen.getByText('question already settled')).toBeInTheDocument());
    expect(ops.replyToQuestion).toHaveBeenCalledWith('provider:e1', ' yes, go on ');
    expect(send).toBeEnabled();
    fireEvent.click(screen.getByLabelText('Dismiss question'));
    await waitFor(() => expect(ops.dismissQuestion).toHaveBeenCalledWith('provider:e1'));
  });

  it('shows a settled question with its answer and no controls', () => {
    render(
      <CompactQuestionCard
        question={question({ status: 'answered', answer: 'Allowed' })}
        terminalTitle="Fix login"
        controller={controller()}
        onOpenTerminal={() => {}}
      />,
    );
    expect(screen.getByText('Your answer: Allowed')).toBeInTheDocument();
    expect(screen.queryByText('Allow once')).toBeNull();
  });
});
