// How the emulator is set up and which bytes the key toolbar sends.
import type { ITerminalOptions } from '@xterm/xterm';
import { TERMINAL_PALETTE } from '../../../theme/terminalPalette';

// The emulator's colours that the rest of the terminal views also use come from the shared palette; the
// remaining ANSI colours belong to the emulator alone.
export const TERMINAL_THEME = {
  background: TERMINAL_PALETTE.canvas,
  foreground: '#D8DAE2',
  cursor: TERMINAL_PALETTE.icon,
  selectionBackground: '#596AA855',
  black: '#17191F',
  brightBlack: TERMINAL_PALETTE.dim,
  red: '#FF7373',
  green: TERMINAL_PALETTE.running,
  yellow: TERMINAL_PALETTE.attention,
  blue: '#91A5FF',
  magenta: '#CF91FF',
  cyan: '#78D5DB',
  white: '#E8E9ED',
} as const;

/** Keyboard input is taken only from a running terminal: nothing else can receive it. */
export function terminalOptions(running: boolean): ITerminalOptions {
  return {
    cursorStyle: 'bar',
    cursorBlink: true,
    fontFamily: '"SFMono-Regular", Consolas, "Liberation Mono", monospace',
    fontSize: 12.5,
    lineHeight: 1.35,
    scrollback: 10000,
    // Agents write their own CR LF; turning a bare LF into CR LF would misplace cursor-addressed output.
    convertEol: false,
    allowProposedApi: false,
    disableStdin: !running,
    theme: { ...TERMINAL_THEME },
  };
}

export interface TerminalControlKey {
  id: 'up' | 'down' | 'enter' | 'escape' | 'tab';
  label: string;
  ariaLabel: string;
  bytes: string;
}

// Agents drive their choice menus with arrows, Enter and Escape; these buttons reach them from the pointer.
export const terminalControlKeys: readonly TerminalControlKey[] = [
  { id: 'up', label: '↑', ariaLabel: 'Send Arrow Up', bytes: '\x1b[A' },
  { id: 'down', label: '↓', ariaLabel: 'Send Arrow Down', bytes: '\x1b[B' },
  { id: 'enter', label: 'Enter', ariaLabel: 'Send Enter', bytes: '\r' },
  { id: 'escape', label: 'Esc', ariaLabel: 'Send Escape', bytes: '\x1b' },
  { id: 'tab', label: 'Tab', ariaLabel: 'Send Tab', bytes: '\t' },
];

/** The escape that writes what follows in a palette colour, so notes in the grid match the dim text around it. */
function foregroundEscape(hex: string): string {
  const channel = (start: number) => Number.parseInt(hex.slice(start, start + 2), 16);
  return `\x1b[38;2;${channel(1)};${channel(3)};${channel(5)}m`;
}

const DIM = foregroundEscape(TERMINAL_PALETTE.dim);

/** The line a stopped terminal shows when the previous app session kept none of its output. */
export const NO_SAVED_OUTPUT_LINE = `${DIM}No output was kept from the previous app session. Resume to continue.\x1b[0m\r\n`;

/** Marks where output was skipped because this view fell behind the agent; the newest output follows. */
export const SKIPPED_OUTPUT_LINE = `\x1b[0m\r\n${DIM}… Output skipped while this view caught up. The latest output follows.\x1b[0m\r\n`;

export const ATTACH_TIMEOUT_MS = 10_000;
export const ATTACH_TIMEOUT_NOTE = 'Terminal output has not attached yet. Reopen the terminal if this persists.';
