import { type ReactNode, type RefObject, useLayoutEffect, useRef } from 'react';
import { isSendKeyEvent } from '../lib/sendKey';
import { useTooltip } from './Tooltip';

export interface PromptBoxProps {
  value: string;
  onChange: (text: string) => void;
  /** Runs on the send key as well as on the button; the caller decides whether there is anything to send. */
  onSend: () => void;
  canSend: boolean;
  placeholder: string;
  disabled?: boolean;
  maxLength?: number;
  /** The field grows with its lines up to this height in pixels, then scrolls. */
  maxHeight: number;
  /** For a parent that moves the focus into the field. */
  fieldRef?: RefObject<HTMLTextAreaElement | null>;
  testIds: { field: string; send: string };
  sendLabel: string;
  sendIcon: ReactNode;
  /** Each place draws its box, field and button in its own surroundings' look. */
  look: { box: string; field: string; send: string };
}

/** Where a prompt is written: a field that grows with its text, and a send button beside it. */
export function PromptBox({
  value,
  onChange,
  onSend,
  canSend,
  placeholder,
  disabled,
  maxLength,
  maxHeight,
  fieldRef,
  testIds,
  sendLabel,
  sendIcon,
  look,
}: PromptBoxProps) {
  const ownRef = useRef<HTMLTextAreaElement>(null);
  // The button shows only an icon: its name is shown on hover and keyboard focus.
  const sendTip = useTooltip(sendLabel);
  const field = fieldRef ?? ownRef;

  useLayoutEffect(() => {
    const area = field.current;
    if (!area) return;
    area.style.height = 'auto';
    area.style.height = `${Math.min(area.scrollHeight, maxHeight)}px`;
  }, [field, value, maxHeight]);

  return (
    <div className={look.box}>
      <textarea
        ref={field}
        data-testid={testIds.field}
        rows={1}
        maxLength={maxLength}
        value={value}
        disabled={disabled}
        placeholder={placeholder}
        onChange={(event) => onChange(event.target.value)}
        onKeyDown={(event) => {
          if (!isSendKeyEvent(event)) return;
          event.preventDefault();
          onSend();
        }}
        className={look.field}
      />
      <button
        type="button"
        data-testid={testIds.send}
        aria-label={sendLabel}
        {...sendTip.anchor}
        disabled={!canSend}
        onClick={onSend}
        className={look.send}
      >
        {sendIcon}
      </button>
      {sendTip.tooltip}
    </div>
  );
}
