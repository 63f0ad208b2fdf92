import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { pendingPill } from './TerminalInbox';
import { TerminalQuestionCard } from './TerminalQuestionCard';
import type { ProviderQuestion } from './types';

function question(more: Partial<ProviderQuestion>): ProviderQuestion {
  return {
    id: 'provider:e1',
    eventId: 'e1',
    terminalId: 't1',
    provider: 'codex',
    kind: 'question',
    title: 'Codex asked a question',
    body: 'Go on?',
    occurredAt: '2026-12-13T04:00:00Z',
    blocking: false,
    structuredAnswer: false,
    status: 'pending',
    ...more,
  };
}

function renderCard(q: ProviderQuestion, refusal?: string) {
  const outcome = async () => {
    if (refusal !== undefined) throw new Error(refusal);
  };
  const controller = {
    answerQuestion: vi.fn(outcome),
    replyToQuestion: vi.fn(outcome),
    dismissQuestion: vi.fn(outcome),
  };
  render(
    <TerminalQuestionCard
      question={q}
      terminalTitle="Job"
      controller={controller}
      onOpenTerminal={() => undefined}
      compact
    />,
  );
  return controller;
}

const has = (name: string) => screen.queryByRole('button', { name }) !== null;

describe('the controls a question gets', () => {
  it.each<
    [
      string,
      Partial<ProviderQuestion>,
      { allow: boolean; send: boolean; dismiss: boolean; sendAnswer: boolean; placeholder?: string },
    ]
  >([
    [
      'a blocking permission',
      { kind: 'permission', blocking: true, structuredAnswer: true },
      { allow: true, send: false, dismiss: false, sendAnswer: false },
    ],
    [
      'a permission the agent does not wait for',
      { kind: 'permission' },
      { allow: false, send: true, dismiss: true, sendAnswer: false, placeholder: 'Reply to Codex…' },
    ],
    [
      'a blocking elicitation',
      { kind: 'elicitation', blocking: true, structuredAnswer: true },
      { allow: false, send: false, dismiss: false, sendAnswer: true },
    ],
    [
      'a blocking elicitation not marked structured',
      { kind: 'elicitation', blocking: true },
      { allow: false, send: false, dismiss: false, sendAnswer: true },
    ],
    [
      'an elicitation the agent does not wait for',
      { kind: 'elicitation' },
      { allow: false, send: true, dismiss: true, sendAnswer: false, placeholder: 'Answer in the terminal…' },
    ],
    [
      'a plain question',
      {},
      { allow: false, send: true, dismiss: true, sendAnswer: false, placeholder: 'Reply to Codex…' },
    ],
    [
      'a settled question',
      { kind: 'permission', blocking: true, structuredAnswer: true, status: 'answered', answer: 'Denied' },
      { allow: false, send: false, dismiss: false, sendAnswer: false },
    ],
  ])('%s', (_, fields, expected) => {
    renderCard(question(fields));
    expect({
      allow: has('Allow once'),
      send: has('Send'),
      dismiss: has('Dismiss question'),
      sendAnswer: has('Send answer'),
      ...(expected.placeholder ? { placeholder: expected.placeholder } : {}),
    }).toEqual(expected);
    if (expected.placeholder) expect(screen.getByPlaceholderText(expected.placeholder)).toBeInTheDocument();
  });

  it('shows the answer of a settled question and its badge', () => {
    renderCard(question({ status: 'answered', answer: 'Denied' }));
    expect(screen.getByTestId('question-answer')).toHaveTextContent('Your answer: Denied');
    expect(screen.getByTestId('question-status')).toHaveTextContent('Answered');
  });
});

describe('answers', () => {
  it.each<[string, string, unknown[]]>([
    ['Allow once', 'permission', [{ action: 'allow' }, 'Allowed']],
    ['Deny', 'permission', [{ action: 'deny', message: 'Denied in Zentravo' }, 'Denied']],
    ['Decline', 'elicitation', [{ action: 'decline' }, 'Declined']],
    ['Cancel', 'elicitation', [{ action: 'cancel' }, 'Cancelled']],
    ['Send answer', 'elicitation', [{ action: 'accept', content: {} }, 'Accepted structured answer']],
  ])('%s on a blocking %s', async (button, kind, sent) => {
    const controller = renderCard(
      question({ kind: kind as ProviderQuestion['kind'], blocking: true, structuredAnswer: true }),
    );
    fireEvent.click(screen.getByRole('button', { name: button }));
    await waitFor(() => expect(controller.answerQuestion).toHaveBeenCalledWith('provider:e1', ...sent));
  });

  it('sends a reply as typed, shows a refusal under the card and lets the user try again', async () => {
    const controller = renderCard(question({}), 'question already settled');
    const send = screen.getByRole('button', { name: 'Send' });
    expect(send).toBeDisabled();
    fireEvent.change(screen.getByPlaceholderText('Reply to Codex…'), { target: { value: ' yes, go on ' } });
    fireEvent.click(send);
    expect(await screen.findByTestId('question-error')).toHaveTextContent('question already settled');
    expect(controller.replyToQuestion).toHaveBeenCalledWith('provider:e1', ' yes, go on ');
    expect(send).toBeEnabled();
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss question' }));
    await waitFor(() => expect(controller.dismissQuestion).toHaveBeenCalledWith('provider:e1'));
  });

  it('refuses a schema-less answer that is not an object and sends nothing', async () => {
    const controller = renderCard(question({ kind: 'elicitation', blocking: true, structuredAnswer: true }));
    fireEvent.change(screen.getByTestId('elicitation-json'), { target: { value: '[1]' } });
    fireEvent.click(screen.getByRole('button', { name: 'Send answer' }));
    expect(await screen.findByTestId('question-error')).toHaveTextContent('Answer must be a JSON object');
    fireEvent.change(screen.getByTestId('elicitation-json'), { target: { value: ' ' } });
    expect(screen.getByRole('button', { name: 'Send answer' })).toBeDisabled();
    expect(controller.answerQuestion).not.toHaveBeenCalled();
  });

  it('sends only the first twelve fields of a long form', async () => {
    const properties = Object.fromEntries(Array.from({ length: 15 }, (_, i) => [`f${i}`, { type: 'string' }]));
    const controller = renderCard(
      question({ kind: 'elicitation', blocking: true, structuredAnswer: true, requestedSchema: { properties } }),
    );
    expect(document.querySelectorAll('[data-field]')).toHaveLength(12);
    fireEvent.change(document.querySelector('[data-field="f11"]')!, { target: { value: 'last' } });
    fireEvent.click(screen.getByRole('button', { name: 'Send answer' }));
    await waitFor(() =>
      expect(controller.answerQuestion).toHaveBeenCalledWith(
        'provider:e1',
        { action: 'accept', content: { f11: 'last' } },
        'last',
      ),
    );
  });
});

it.each([
  [1, '1 needs you'],
  [2, '2 need you'],
])('the inbox pill for %i reads %s', (count, text) => {
  expect(pendingPill(count)).toBe(text);
});
