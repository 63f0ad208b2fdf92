import { type ClipboardEvent, type KeyboardEvent, useEffect, useEffectEvent, useRef } from 'react';

interface OtpCodeInputProps {
  value: string;
  onChange: (value: string) => void;
  /** Called once each time the value reaches the full length. */
  onComplete?: (value: string) => void;
  length?: number;
  disabled?: boolean;
  invalid?: boolean;
  autoFocus?: boolean;
}

/** Digits only, at most `length`: the value never has gaps, whatever was typed or pasted. */
export function onlyDigits(text: string, length: number): string {
  return text.replace(/\D/g, '').slice(0, length);
}

/** The code after typing `digit` into cell `index`: a digit typed past the end closes up behind the rest. */
export function typeDigit(value: string, index: number, digit: string): { value: string; focus: number } {
  const at = Math.min(index, value.length);
  return { value: value.slice(0, at) + digit + value.slice(at + 1), focus: at + 1 };
}

/** Backspace in cell `index`: a filled cell loses its digit and keeps the focus, an empty one the digit before. */
export function eraseDigit(value: string, index: number): { value: string; focus: number } {
  if (index < value.length) return { value: value.slice(0, index) + value.slice(index + 1), focus: index };
  const before = value.length - 1;
  if (before < 0) return { value, focus: Math.max(0, index - 1) };
  return { value: value.slice(0, before), focus: Math.max(0, index - 1) };
}

export function OtpCodeInput({
  value,
  onChange,
  onComplete,
  length = 6,
  disabled = false,
  invalid = false,
  autoFocus = false,
}: OtpCodeInputProps) {
  const cells = useRef<(HTMLInputElement | null)[]>([]);
  const completed = useRef<string | null>(null);

  useEffect(() => {
    if (value.length < length) {
      completed.current = null;
    } else if (completed.current !== value) {
      completed.current = value;
      onComplete?.(value);
    }
  }, [value, length, onComplete]);

  const focusNextEmpty = useEffectEvent(() => cells.current[Math.min(value.length, length - 1)]?.focus());
  // Only when the field appears or becomes usable again, not on every digit.
  useEffect(() => {
    if (autoFocus && !disabled) focusNextEmpty();
  }, [autoFocus, disabled]);

  const focusCell = (index: number) => cells.current[Math.max(0, Math.min(index, length - 1))]?.focus();

  const onKeyDown = (index: number, event: KeyboardEvent<HTMLInputElement>) => {
    const { key } = event;
    if (/^\d$/.test(key) && !event.ctrlKey && !event.metaKey) {
      event.preventDefault();
      const next = typeDigit(value, index, key);
      onChange(next.value);
      focusCell(next.focus);
    } else if (key === 'Backspace') {
      event.preventDefault();
      const next = eraseDigit(value, index);
      onChange(next.value);
      focusCell(next.focus);
    } else if (key === 'ArrowLeft') {
      event.preventDefault();
      focusCell(index - 1);
    } else if (key === 'ArrowRight') {
      event.preventDefault();
      focusCell(index + 1);
    } else if (key.length === 1 && !event.ctrlKey && !event.metaKey) {
      event.preventDefault();
    }
  };

  const fill = (text: string) => {
    const digits = onlyDigits(text, length);
    if (!digits) return;
    onChange(digits);
    focusCell(digits.length);
  };

  const onPaste = (event: ClipboardEvent<HTMLInputElement>) => {
    event.preventDefault();
    fill(event.clipboardData.getData('text'));
  };

  return (
    <div role="group" aria-label="Verification code" className="flex justify-center gap-2">
      {Array.from({ length }, (_, index) => (
        <input
          key={index}
          ref={(element) => {
            cells.current[index] = element;
          }}
          data-testid={`otp-digit-${index}`}
          aria-label={`Digit ${index + 1} of ${length}`}
          aria-invalid={invalid || undefined}
          inputMode="numeric"
          autoComplete={index === 0 ? 'one-time-code' : 'off'}
          maxLength={length}
          value={value[index] ?? ''}
          disabled={disabled}
          onKeyDown={(event) => onKeyDown(index, event)}
          onPaste={onPaste}
          // Autofill and on-screen keyboards deliver text without a key press: read it as typed or pasted.
          onChange={(event) => {
            const digits = event.target.value.replace(/\D/g, '');
            if (digits.length > 1) fill(digits);
            else if (digits.length === 1) {
              const next = typeDigit(value, index, digits);
              onChange(next.value);
              focusCell(next.focus);
            }
          }}
          onFocus={(event) => event.target.select()}
          className={`h-12 w-10 rounded-md border bg-element text-center font-mono text-xl text-foreground outline-none focus:ring-2 focus:ring-primary disabled:opacity-50 ${
            invalid ? 'border-destructive' : 'border-input'
          }`}
        />
      ))}
    </div>
  );
}
