import { type ReactNode, useEffect, useRef, useState } from 'react';

// A native tooltip outlives the press that opens a dialog: it stays drawn over the backdrop until the pointer
// moves. This one is part of the page, so it sits under any backdrop, and a press hides it at once.
const TOOLTIP_DELAY_MS = 500;

export function IconButton({
  label,
  onClick,
  className = '',
  children,
}: {
  label: string;
  onClick: () => void;
  className?: string;
  children: ReactNode;
}) {
  const [tip, setTip] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const hide = () => {
    clearTimeout(timer.current);
    setTip(false);
  };
  useEffect(() => () => clearTimeout(timer.current), []);
  return (
    <span className="relative inline-flex">
      <button
        type="button"
        aria-label={label}
        onClick={() => {
          hide();
          onClick();
        }}
        onPointerEnter={() => {
          clearTimeout(timer.current);
          timer.current = setTimeout(() => setTip(true), TOOLTIP_DELAY_MS);
        }}
        onPointerLeave={hide}
        onPointerDown={hide}
        onFocus={(event) => {
          if (event.currentTarget.matches(':focus-visible')) setTip(true);
        }}
        onBlur={hide}
        className={`rounded p-1 text-muted-foreground hover:bg-secondary-hover hover:text-foreground ${className}`}
      >
        {children}
      </button>
      {tip && (
        <span
          role="tooltip"
          className="pointer-events-none absolute right-0 top-full z-20 mt-1 whitespace-nowrap rounded-md border border-border bg-popover px-2 py-1 text-xs font-normal normal-case tracking-normal text-popover-foreground shadow-lg"
        >
          {label}
        </span>
      )}
    </span>
  );
}
