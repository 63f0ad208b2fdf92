import { type ReactNode, useEffect, useRef, useState } from 'react';
import { useEscapeLayer } from '../../../lib/escapeLayers';

export interface MenuEntry {
  label: string;
  onSelect: () => void;
  destructive?: boolean;
  testId?: string;
}

export type MenuPlacement = 'below' | 'above' | 'right';

const PLACEMENT: Record<MenuPlacement, string> = {
  below: 'left-0 top-full mt-1',
  above: 'bottom-full left-0 mb-1',
  right: 'left-full top-0 ml-2',
};

interface MenuProps {
  /** Draws the button that opens the menu; `open` lets it show the state (a turning chevron). */
  trigger: (props: { open: boolean; toggle: () => void }) => ReactNode;
  entries: MenuEntry[];
  placement: MenuPlacement;
  label: string;
  testId: string;
}

/** A small pop-up menu that closes on a press outside it or on Escape. */
export function Menu({ trigger, entries, placement, label, testId }: MenuProps) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const onPointerDown = (event: PointerEvent) => {
      if (!root.current?.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener('pointerdown', onPointerDown);
    return () => document.removeEventListener('pointerdown', onPointerDown);
  }, [open]);
  useEscapeLayer(() => setOpen(false), open);

  return (
    <div ref={root} className="relative">
      {trigger({ open, toggle: () => setOpen((was) => !was) })}
      {open && (
        <div
          role="menu"
          aria-label={label}
          data-testid={testId}
          className={`absolute z-30 min-w-[14rem] rounded-lg border border-border bg-popover p-1 text-popover-foreground shadow-lg ${PLACEMENT[placement]}`}
        >
          {entries.map((entry) => (
            <button
              key={entry.label}
              type="button"
              role="menuitem"
              data-testid={entry.testId}
              // The menu is gone before the entry runs, so an entry that navigates never leaves it open behind.
              onClick={() => {
                setOpen(false);
                entry.onSelect();
              }}
              className={`block w-full rounded-md px-3 py-2 text-left text-sm hover:bg-secondary-hover ${
                entry.destructive ? 'text-destructive' : ''
              }`}
            >
              {entry.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
