import '@xterm/xterm/css/xterm.css';
import { useEffect, useState } from 'react';
import { CORNER_REACH_PROPERTY } from '../../../components/cornerSlot';
import { useEscapeLayer } from '../../../lib/escapeLayers';
import type { TerminalSummary } from '../../../lib/terminalTypes';
import { providerLabel } from '../../questions/providerLabel';
import type { TerminalsController } from '../controllerTypes';
import { surfaceOverlay } from './surfaceRules';
import { copySelection, pasteInto } from './terminalClipboard';
import { SurfaceNotes, SurfaceReopenButton, TerminalKeyStrip, TerminalMenu, TypingHint } from './TerminalSurfaceParts';
import { useTerminalSession } from './useTerminalSession';

export interface TerminalSurfaceProps {
  terminal: TerminalSummary;
  controller: Pick<TerminalsController, 'writeTerminal'>;
  onReopen: () => void;
  reopening?: boolean;
}

/** One terminal's live pane: its saved output, then live output, and the user's keystrokes back to the agent. */
export function TerminalSurface({ terminal, controller, onReopen, reopening = false }: TerminalSurfaceProps) {
  const { id, status, provider } = terminal;
  const running = status === 'running';
  const { paneRef, containerRef, note, focus, send, emulator } = useTerminalSession(terminal, controller);
  const [focused, setFocused] = useState(false);
  const [keysOpen, setKeysOpen] = useState(false);
  const [menu, setMenu] = useState<{ x: number; y: number; canCopy: boolean } | null>(null);

  // Another terminal, or this one started or stopped: the key strip closes and the focus ring clears.
  const shownKey = `${id}\n${status}`;
  const [shownFor, setShownFor] = useState(shownKey);
  if (shownFor !== shownKey) {
    setShownFor(shownKey);
    setKeysOpen(false);
    setFocused(false);
    setMenu(null);
  }

  const focusSoon = () => requestAnimationFrame(() => focus());
  // Escape closes the key panel and stays out of the terminal: to the agent it would be an interrupt.
  useEscapeLayer(() => {
    setKeysOpen(false);
    focusSoon();
  }, running && keysOpen);
  // The context menu closes on Escape (kept from the agent) and on a press anywhere outside it.
  useEscapeLayer(() => setMenu(null), menu !== null);
  useEffect(() => {
    if (menu === null) return;
    const onPointerDown = (event: PointerEvent) => {
      if (!(event.target instanceof Element) || !event.target.closest('[data-testid="terminal-menu"]')) setMenu(null);
    };
    window.addEventListener('pointerdown', onPointerDown, true);
    return () => window.removeEventListener('pointerdown', onPointerDown, true);
  }, [menu]);
  const overlay = surfaceOverlay(terminal);
  const label = providerLabel(provider);

  return (
    <div
      ref={paneRef}
      data-testid="terminal-surface"
      data-region-entry
      role="group"
      aria-label={`Interactive ${label} terminal`}
      tabIndex={running ? 0 : -1}
      className="group relative min-h-0 flex-1 overflow-hidden bg-terminal-canvas outline-none"
      onPointerDown={() => {
        if (running) focus();
      }}
      onFocus={(event) => {
        setFocused(true);
        if (event.target === paneRef.current) focus();
      }}
      onBlur={(event) => {
        if (!paneRef.current?.contains(event.relatedTarget)) setFocused(false);
      }}
      onContextMenu={(event) => {
        // The emulator's hidden field would offer a text field's menu (Cut, Insert Emoji…): the terminal's own.
        event.preventDefault();
        setMenu({ x: event.clientX, y: event.clientY, canCopy: emulator()?.hasSelection() ?? false });
      }}
    >
      {/* The controls sit in a strip of their own above the grid, so they never hide its first lines; the
          grid ends above the window's corner notices, so none of them hides its last. */}
      <div
        ref={containerRef}
        data-testid="terminal-surface-emulator"
        style={{ bottom: `var(${CORNER_REACH_PROPERTY}, 0px)` }}
        className={`absolute inset-x-0 px-3 pb-3 ${running || overlay?.kind === 'reopen' ? 'top-11' : 'top-0 pt-3'}`}
      />

      {running && (
        <TerminalKeyStrip
          open={keysOpen}
          onToggle={() => {
            setKeysOpen((open) => !open);
            focusSoon();
          }}
          onKey={(bytes) => {
            if (running) send(bytes);
            focusSoon();
          }}
        />
      )}

      {running && !focused && !keysOpen && <TypingHint />}

      {overlay?.kind === 'reopen' && (
        <SurfaceReopenButton text={overlay.text} reopening={reopening} onReopen={onReopen} />
      )}

      <SurfaceNotes note={note} overlay={overlay} />

      {menu && (
        <TerminalMenu
          at={menu}
          canCopy={menu.canCopy}
          canPaste={running}
          onClose={() => setMenu(null)}
          onCopy={() => {
            const shown = emulator();
            if (shown) copySelection(shown);
            focusSoon();
          }}
          onPaste={() => {
            const shown = emulator();
            if (shown) pasteInto(shown);
          }}
          onSelectAll={() => {
            emulator()?.selectAll();
            focusSoon();
          }}
        />
      )}
    </div>
  );
}
