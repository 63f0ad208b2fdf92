import { Keyboard, RotateCw } from 'lucide-react';
import type { SurfaceOverlay } from './surfaceRules';
import { terminalControlKeys } from './terminalSettings';

// A pointer press on a control leaves the keyboard focus in the emulator.
const keepFocus = (event: React.MouseEvent) => event.preventDefault();

export interface TerminalKeyStripProps {
  open: boolean;
  onToggle: () => void;
  onKey: (bytes: string) => void;
}

/** The Keys button and, while open, the strip of keys that agents' choice menus need. */
export function TerminalKeyStrip({ open, onToggle, onKey }: TerminalKeyStripProps) {
  return (
    <div className="absolute right-3 top-2 flex flex-col items-end gap-2">
      <button
        type="button"
        data-testid="terminal-keys-toggle"
        aria-pressed={open}
        onMouseDown={keepFocus}
        onClick={onToggle}
        className="flex items-center gap-1.5 rounded-md border border-line-soft bg-terminal-bar/[0.96] px-2 py-1 text-xs text-terminal-accent-text-strong hover:bg-terminal-control-hover"
      >
        <Keyboard size={14} aria-hidden />
        Keys
      </button>
      {open && (
        <div
          role="toolbar"
          aria-label="Terminal keys"
          data-testid="terminal-control-keys"
          className="flex flex-col gap-1.5 rounded-md border border-line-soft bg-terminal-bar/[0.96] p-2"
        >
          <p className="text-[11px] text-terminal-accent-text">Use ↓ then Enter for choices</p>
          <p data-testid="terminal-region-keys" className="text-[11px] text-terminal-accent-text">
            F6 · Shift+F6 move between panes
          </p>
          <div className="flex gap-1">
            {terminalControlKeys.map((key) => (
              <button
                key={key.id}
                type="button"
                data-testid={`terminal-key-${key.id}`}
                aria-label={key.ariaLabel}
                onMouseDown={keepFocus}
                onClick={() => onKey(key.bytes)}
                className="min-w-8 rounded border border-line-soft bg-terminal-field px-2 py-1 font-mono text-xs text-terminal-accent-text-strong hover:border-terminal-accent-edge-strong hover:bg-terminal-accent-wash"
              >
                {key.label}
              </button>
            ))}
          </div>
        </div>
      )}
    </div>
  );
}

/** The hint a running pane shows under the pointer until it has the keyboard. */
export function TypingHint() {
  return (
    <p className="pointer-events-none absolute inset-x-0 top-3.5 hidden text-center text-xs text-terminal-accent-text group-hover:block">
      Click to type · use Keys for terminal choices
    </p>
  );
}

export interface SurfaceReopenButtonProps {
  text: string;
  reopening: boolean;
  onReopen: () => void;
}

/** The pane's own way back into a terminal that has stopped. */
export function SurfaceReopenButton({ text, reopening, onReopen }: SurfaceReopenButtonProps) {
  return (
    <button
      type="button"
      data-testid="terminal-surface-reopen"
      disabled={reopening}
      onClick={onReopen}
      className="absolute right-3 top-2 flex items-center gap-1.5 rounded-md border border-terminal-accent-edge-strong/35 bg-terminal-accent-wash px-3 py-1.5 text-xs text-terminal-accent-text-strong hover:bg-terminal-accent-wash-hover disabled:opacity-60"
    >
      <RotateCw size={14} aria-hidden className={reopening ? 'animate-spin' : undefined} />
      {reopening ? 'Reopening…' : text}
    </button>
  );
}

export interface SurfaceNotesProps {
  note: string | null;
  overlay: SurfaceOverlay;
}

/** Along the bottom of the pane: what went wrong with the output, then the terminal's status pill. */
export function SurfaceNotes({ note, overlay }: SurfaceNotesProps) {
  return (
    <div className="pointer-events-none absolute inset-x-0 bottom-3 flex flex-col items-center gap-2 px-3">
      {note !== null && (
        <p
          role="alert"
          data-testid="terminal-surface-note"
          className="pointer-events-auto max-w-full rounded-md border border-terminal-error-edge/30 bg-terminal-error-ground px-3 py-1.5 text-xs text-terminal-error-ground-text"
        >
          {note}
        </p>
      )}
      {overlay?.kind === 'pill' && (
        <p
          data-testid="terminal-surface-status"
          className={`rounded-full px-3 py-1 text-xs ${
            overlay.tone === 'amber'
              ? 'bg-terminal-attention-fill/95 text-terminal-attention'
              : 'bg-terminal-bar/[0.96] text-terminal-accent-text'
          }`}
        >
          {overlay.text}
        </p>
      )}
    </div>
  );
}

export interface TerminalMenuProps {
  /** Where the pointer opened it, in the window. */
  at: { x: number; y: number };
  canCopy: boolean;
  canPaste: boolean;
  onCopy: () => void;
  onPaste: () => void;
  onSelectAll: () => void;
  onClose: () => void;
}

/** The terminal's context menu: a terminal's Copy, Paste and Select All, not a text field's entries. */
export function TerminalMenu({ at, canCopy, canPaste, onCopy, onPaste, onSelectAll, onClose }: TerminalMenuProps) {
  const entries = [
    { label: 'Copy', testId: 'terminal-menu-copy', enabled: canCopy, run: onCopy },
    { label: 'Paste', testId: 'terminal-menu-paste', enabled: canPaste, run: onPaste },
    { label: 'Select All', testId: 'terminal-menu-select-all', enabled: true, run: onSelectAll },
  ];
  return (
    <div
      role="menu"
      aria-label="Terminal"
      data-testid="terminal-menu"
      style={{ left: at.x, top: at.y }}
      className="fixed z-40 min-w-[10rem] rounded-lg border border-border bg-popover p-1 text-popover-foreground shadow-lg"
    >
      {entries.map((entry) => (
        <button
          key={entry.label}
          type="button"
          role="menuitem"
          data-testid={entry.testId}
          disabled={!entry.enabled}
          onMouseDown={keepFocus}
          onClick={() => {
            onClose();
            entry.run();
          }}
          className="block w-full rounded-md px-3 py-1.5 text-left text-sm hover:bg-secondary-hover disabled:opacity-40 disabled:hover:bg-transparent"
        >
          {entry.label}
        </button>
      ))}
    </div>
  );
}
