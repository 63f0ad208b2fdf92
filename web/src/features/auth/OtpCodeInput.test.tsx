import { fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { OtpCodeInput } from './OtpCodeInput';

function Harness({ initial, onComplete }: { initial: string; onComplete: (value: string) => void }) {
  const [value, setValue] = useState(initial);
  return (
    <>
      <OtpCodeInput value={value} onChange={setValue} onComplete={onComplete} />
      <output data-testid="value">{value}</output>
    </>
  );
}

const cell = (index: number) => screen.getByLabelText(`Digit ${index + 1} of 6`);

type Step = [cell: number, key: string] | ['paste', cell: number, text: string];

function play(steps: Step[]) {
  for (const step of steps) {
    if (step[0] === 'paste') fireEvent.paste(cell(step[1]), { clipboardData: { getData: () => step[2] } });
    else fireEvent.keyDown(cell(step[0]), { key: step[1] });
  }
}

describe('OtpCodeInput', () => {
  it.each([
    // case, starting value, steps, value after, focused cell after
    [
      'typing moves right',
      '',
      [
        [0, '1'],
        [1, '2'],
      ],
      '12',
      2,
    ],
    ['a digit in a far empty cell closes up behind the others', '12', [[5, '7']], '127', 3],
    ['a digit on a filled cell replaces it', '123', [[1, '9']], '193', 2],
    ['backspace on a filled cell removes it and stays', '1234', [[1, 'Backspace']], '134', 1],
    ['backspace on an empty cell removes the digit before and moves left', '12', [[2, 'Backspace']], '1', 1],
    [
      'letters are ignored',
      '1',
      [
        [1, 'a'],
        [1, ' '],
      ],
      '1',
      1,
    ],
    ['arrows move without changing the value', '12', [[1, 'ArrowLeft']], '12', 0],
    ['a paste keeps only digits and focuses after the last', '', [['paste', 0, 'code: 12-34']], '1234', 4],
    ['a full paste focuses the last cell', '', [['paste', 3, 'a1b2c3d4e5f6g7']], '123456', 5],
  ] as [string, string, Step[], string, number][])('%s', (_, initial, steps, value, focused) => {
    render(<Harness initial={initial} onComplete={() => {}} />);
    if (typeof steps[0]![0] === 'number') cell(steps[0]![0]).focus();
    play(steps);
    expect(screen.getByTestId('value')).toHaveTextContent(value === '' ? /^$/ : value);
    expect(cell(focused)).toHaveFocus();
  });

  it('completes once per full value: a pasted code submits once, a changed last digit again', () => {
    const onComplete = vi.fn();
    render(<Harness initial="" onComplete={onComplete} />);
    play([['paste', 0, 'Your code is 482 913.']]);
    play([[5, '3']]);
    expect(onComplete.mock.calls).toEqual([['482913']]);

    play([
      [5, 'Backspace'],
      [5, '7'],
    ]);
    expect(onComplete.mock.calls).toEqual([['482913'], ['482917']]);
  });
});
