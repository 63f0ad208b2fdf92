import {
  type FocusEvent,
  type ReactNode,
  useCallback,
  useEffect,
  useId,
  useLayoutEffect,
  useRef,
  useState,
} from 'react';
import { createPortal } from 'react-dom';

// A title attribute's tooltip is drawn by the web view, not by the page: WebKitGTK keeps it on screen after
// its button has gone, moved or been covered by a dialog, until the pointer moves on. This one is part of
// the page: a press takes it away, and so does its button leaving the page, hiding or being covered.

export const TOOLTIP_DELAY_MS = 500;
/** Between the button and its tooltip, and between a tooltip and the window's edge. */
const GAP_PX = 6;
const EDGE_PX = 4;

export type TooltipPlacement = 'bottom' | 'right';

export interface TooltipAnchorProps {
  ref: (element: HTMLElement | null) => void;
  'aria-describedby'?: string;
  onPointerEnter: () => void;
  onPointerLeave: () => void;
  onPointerDown: () => void;
  onKeyDown: () => void;
  onFocus: (event: FocusEvent<HTMLElement>) => void;
  onBlur: () => void;
}

/** Whether the person can see `anchor`: on the page, drawn, and not under a dialog or sheet. */
function inView(anchor: HTMLElement): boolean {
  if (!anchor.isConnected) return false;
  const rect = anchor.getBoundingClientRect();
  if (rect.width === 0 && rect.height === 0) return false;
  if (anchor.checkVisibility?.({ visibilityProperty: true, opacityProperty: true }) === false) return false;
  const top = document.elementFromPoint?.(rect.left + rect.width / 2, rect.top + rect.height / 2);
  return top === undefined || (top !== null && anchor.contains(top));
}

function place(tip: HTMLElement, anchor: DOMRect, placement: TooltipPlacement) {
  const width = tip.offsetWidth;
  const height = tip.offsetHeight;
  const clamp = (value: number, size: number, room: number) =>
    Math.max(EDGE_PX, Math.min(value, room - size - EDGE_PX));
  let left = anchor.left + anchor.width / 2 - width / 2;
  let top = anchor.bottom + GAP_PX;
  if (placement === 'right') {
    left = anchor.right + GAP_PX;
    top = anchor.top + anchor.height / 2 - height / 2;
  } else if (top + height > window.innerHeight - EDGE_PX) {
    // No room below: above instead.
    top = anchor.top - GAP_PX - height;
  }
  tip.style.left = `${clamp(left, width, window.innerWidth)}px`;
  tip.style.top = `${clamp(top, height, window.innerHeight)}px`;
}

/**
 * A tooltip for a control whose name is already its aria-label or text: spread `anchor` on the control and
 * render `tooltip` anywhere beside it; no label, no tooltip. Shown after a short hover or a keyboard's focus;
 * gone on a press, a key, the pointer leaving, or the control unmounting, hiding or being covered.
 */
export function useTooltip(
  label: string | undefined,
  placement: TooltipPlacement = 'bottom',
): { anchor: TooltipAnchorProps; tooltip: ReactNode } {
  const id = useId();
  const [shown, setShown] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const anchorRef = useRef<HTMLElement | null>(null);
  const tipRef = useRef<HTMLSpanElement>(null);

  const hide = useCallback(() => {
    clearTimeout(timer.current);
    timer.current = undefined;
    setShown(false);
  }, []);
  const showSoon = () => {
    clearTimeout(timer.current);
    if (!label) return;
    timer.current = setTimeout(() => {
      timer.current = undefined;
      if (anchorRef.current && inView(anchorRef.current)) setShown(true);
    }, TOOLTIP_DELAY_MS);
  };
  const ref = useCallback(
    (element: HTMLElement | null) => {
      anchorRef.current = element;
      if (element === null) hide();
    },
    [hide],
  );
  useEffect(() => () => clearTimeout(timer.current), []);

  // Follows the button while shown, and goes the moment the button can no longer be seen.
  useLayoutEffect(() => {
    if (!shown) return;
    let frame = 0;
    const follow = () => {
      const anchor = anchorRef.current;
      const tip = tipRef.current;
      if (!anchor || !tip || !inView(anchor)) {
        hide();
        return;
      }
      place(tip, anchor.getBoundingClientRect(), placement);
      frame = requestAnimationFrame(follow);
    };
    follow();
    return () => cancelAnimationFrame(frame);
  }, [shown, placement, hide]);

  const anchor: TooltipAnchorProps = {
    ref,
    ...(shown ? { 'aria-describedby': id } : {}),
    onPointerEnter: showSoon,
    onPointerLeave: hide,
    onPointerDown: hide,
    onKeyDown: hide,
    onFocus: (event) => {
      // A click focuses the button too; only a keyboard's focus asks for the tooltip.
      if (event.currentTarget.matches(':focus-visible')) showSoon();
    },
    onBlur: hide,
  };
  const tooltip =
    shown &&
    createPortal(
      <span
        ref={tipRef}
        id={id}
        role="tooltip"
        className="pointer-events-none fixed left-0 top-0 z-[45] whitespace-nowrap rounded-md border border-border bg-popover px-2 py-1 text-xs font-normal normal-case tracking-normal text-popover-foreground shadow-lg"
      >
        {label}
      </span>,
      document.body,
    );
  return { anchor, tooltip };
}
