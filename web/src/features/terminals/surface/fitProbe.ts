// The size a pane's emulator will fit to, known before that emulator is opened.
//
// An opened emulator keeps its scroll bar in step with every line that scrolls, which makes replaying a
// long history into it many times slower than into one that is not yet in the page. A view therefore
// replays its saved output first and opens afterwards; so that opening does not reflow the whole history
// to a new width, the replay must already happen at the width the pane fits. One small emulator, opened
// once with the same font and moved into the pane for the moment of measuring, gives that size exactly as
// the pane's own fit would.
import { FitAddon } from '@xterm/addon-fit';
import { Terminal } from '@xterm/xterm';
import { terminalOptions } from './terminalSettings';

export interface FitSize {
  cols: number;
  rows: number;
}

let probe: { emulator: Terminal; fit: FitAddon } | null = null;

export function measureFit(container: HTMLElement): FitSize | null {
  if (!container.isConnected) return null;
  if (!probe) {
    const emulator = new Terminal({ ...terminalOptions(false), cursorBlink: false });
    const fit = new FitAddon();
    emulator.loadAddon(fit);
    emulator.open(container);
    probe = { emulator, fit };
  }
  const element = probe.emulator.element;
  if (!element) return null;
  container.appendChild(element);
  try {
    const size = probe.fit.proposeDimensions();
    if (!size || !Number.isFinite(size.cols) || !Number.isFinite(size.rows)) return null;
    return { cols: size.cols, rows: size.rows };
  } finally {
    element.remove();
  }
}
