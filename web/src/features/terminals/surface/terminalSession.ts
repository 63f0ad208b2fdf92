import { FitAddon } from '@xterm/addon-fit';
import { Terminal } from '@xterm/xterm';
import { isModalOpen } from '../../../lib/modal';
import { acknowledgeTerminalOutput, attachTerminal, resizeTerminal } from '../../../lib/terminalClient';
import type { TerminalAttachSnapshot, TerminalChannelMessage } from '../../../lib/terminalTypes';
import { measureFit } from './fitProbe';
import { createInputOrderGuard } from './inputOrder';
import { createOutputFlow } from './outputFlow';
import { createSendChain } from './sendChain';
import { copySelection, isCopyKey } from './terminalClipboard';
import {
  ATTACH_TIMEOUT_MS,
  ATTACH_TIMEOUT_NOTE,
  NO_SAVED_OUTPUT_LINE,
  SKIPPED_OUTPUT_LINE,
  terminalOptions,
} from './terminalSettings';

export type Send = (data: string | Uint8Array) => void;

export interface TerminalSessionOptions {
  terminalId: string;
  running: boolean;
  /** Where the emulator is drawn. */
  container: HTMLElement;
  /** The whole pane: clicks in it decide where typed input goes (see inputOrder.ts). */
  pane: HTMLElement | null;
  writeToAgent: (data: string | Uint8Array) => Promise<void>;
  showNote: (note: string | null) => void;
}

export interface TerminalSession {
  emulator: Terminal;
  send: Send;
  close: () => void;
}

/**
 * One emulator bound to one terminal for as long as the pane shows it: the saved output replayed, then
 * live output with flow control, and the user's keys back to the agent in the order they were typed.
 */
export function startTerminalSession(options: TerminalSessionOptions): TerminalSession {
  const { terminalId, running, container, pane, writeToAgent, showNote } = options;
  let disposed = false;
  let replaying = false;

  const emulator = new Terminal(terminalOptions(running));
  const fitAddon = new FitAddon();
  emulator.loadAddon(fitAddon);

  const chain = createSendChain(writeToAgent, (error) => {
    if (!disposed) showNote(error);
  });
  const send: Send = (data) => chain.send(data);
  const input = routeInput(emulator, running ? pane : null, send, () => replaying);

  const display = layOut(emulator, fitAddon, container, terminalId, running);
  const openDisplay = () => {
    if (!disposed) display.open();
  };

  const attachTimer = startAttachTimer(() => {
    if (disposed) return;
    showNote(ATTACH_TIMEOUT_NOTE);
    openDisplay();
  });

  const write = (bytes: Uint8Array | string, forceScroll: boolean, done?: () => void) => {
    if (disposed) return;
    const buffer = emulator.buffer.active;
    const atBottom = buffer.viewportY >= buffer.baseY;
    emulator.write(bytes, () => {
      if (disposed) return;
      // Someone reading back through the history stays where they are while output arrives.
      if (forceScroll || atBottom) emulator.scrollToBottom();
      done?.();
    });
  };

  // Set once attached: live output is acknowledged on the snapshot's subscription.
  let subscriptionId: string | null = null;
  let lastSequence = 0;
  const flow = createOutputFlow({
    write: (bytes, processed) => write(bytes, false, processed),
    acknowledge: (sequence) =>
      subscriptionId === null ? Promise.resolve() : acknowledgeTerminalOutput(terminalId, subscriptionId, sequence),
  });

  const replaySnapshot = (snapshot: TerminalAttachSnapshot) => {
    if (disposed) return;
    attachTimer.stop();
    showNote(null);
    subscriptionId = snapshot.subscriptionId;
    lastSequence = snapshot.sequence;
    const saved = snapshot.bytes;
    if (saved.length > 0) {
      replaying = true;
      write(saved, true, () => {
        replaying = false;
        openDisplay();
      });
      return;
    }
    if (!running) write(NO_SAVED_OUTPUT_LINE, true);
    openDisplay();
  };

  const followOutput = (message: TerminalChannelMessage) => {
    if (disposed || message.event === 'exited') return;
    if (message.data.sequence <= lastSequence) return;
    const { sequence } = message.data;
    lastSequence = sequence;
    // After a skip the agent printed more than the desktop keeps while this view caught up: the newest
    // output follows a note, and the screen ends where the agent is.
    if (message.event === 'skipped') flow.write(sequence, message.data.bytes, SKIPPED_OUTPUT_LINE);
    else flow.write(sequence, message.data.bytes);
  };

  let detach: (() => void) | null = null;
  attachTerminal(terminalId, replaySnapshot, followOutput).then(
    (detachFn) => {
      if (disposed) detachFn();
      else detach = detachFn;
    },
    (error: unknown) => {
      if (disposed) return;
      attachTimer.stop();
      showNote(error instanceof Error ? error.message : String(error));
      openDisplay();
    },
  );

  // The pane may still be laid out when the view mounts: the size is taken again once a frame is drawn.
  let frame = requestAnimationFrame(() => {
    frame = 0;
    display.fit();
  });

  const close = () => {
    disposed = true;
    flow.dispose();
    if (frame) cancelAnimationFrame(frame);
    attachTimer.stop();
    detach?.();
    display.dispose();
    input.dispose();
    emulator.dispose();
  };
  return { emulator, send, close };
}

/**
 * Typed input reaches the agent only from a running terminal, in the order the pane's clicks and keys
 * decide; while the snapshot replays, the emulator answers queries inside old output that the agent never
 * asked, and those answers are dropped.
 */
function routeInput(emulator: Terminal, pane: HTMLElement | null, send: Send, replaying: () => boolean) {
  const order = pane ? createInputOrderGuard({ pane, send }) : null;
  emulator.attachCustomKeyEventHandler((event) => {
    // A dialog or sheet over the terminal owns the keys, whatever still has the focus.
    if (isModalOpen()) {
      event.preventDefault();
      return false;
    }
    if (isCopyKey(event)) {
      event.preventDefault();
      if (event.type === 'keydown') copySelection(emulator);
      return false;
    }
    return order === null || event.type !== 'keydown' || order.terminalKey(event);
  });
  const input = order
    ? emulator.onData((data) => {
        if (!replaying() && !isModalOpen()) order.terminalInput(data);
      })
    : null;
  return {
    dispose: () => {
      input?.dispose();
      order?.dispose();
    },
  };
}

/**
 * Keeps the emulator's grid the pane's size, and the running terminal's size the grid's. The saved output is
 * replayed before the emulator joins the page (far cheaper there), at the size the pane will fit, so that
 * opening shows it without reflowing it.
 */
function layOut(emulator: Terminal, fitAddon: FitAddon, container: HTMLElement, terminalId: string, running: boolean) {
  let opened = false;
  const fit = () => {
    if (!opened) {
      // Not in the page yet: only the size the replay happens at follows the pane.
      const size = measureFit(container);
      if (size && (size.cols !== emulator.cols || size.rows !== emulator.rows)) emulator.resize(size.cols, size.rows);
      return;
    }
    try {
      fitAddon.fit();
      if (running && emulator.rows > 1 && emulator.cols > 1) {
        resizeTerminal(terminalId, emulator.rows, emulator.cols).catch(() => {});
      }
    } catch {
      // A pane being laid out or torn down has no size; the next size change fits again.
    }
  };
  fit();
  const observer = new ResizeObserver(() => fit());
  observer.observe(container);

  const open = () => {
    if (opened) return;
    opened = true;
    emulator.open(container);
    fit();
    if (running) emulator.focus();
  };
  return { fit, open, dispose: () => observer.disconnect() };
}

/** A desktop that never answers the attach still gets the pane opened, with a note saying so. */
function startAttachTimer(onTimeout: () => void) {
  let timer: ReturnType<typeof setTimeout> | undefined = setTimeout(() => {
    timer = undefined;
    onTimeout();
  }, ATTACH_TIMEOUT_MS);
  return {
    stop: () => {
      if (timer !== undefined) clearTimeout(timer);
      timer = undefined;
    },
  };
}
