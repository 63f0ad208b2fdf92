import { FitAddon } from '@xterm/addon-fit';
import { Terminal } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';
import { useEffect, useEffectEvent, useRef, useState } from 'react';
import { useEscapeLayer } from '../../../lib/escapeLayers';
import { acknowledgeTerminalOutput, attachTerminal, resizeTerminal } from '../../../lib/terminalClient';
import type { TerminalAttachSnapshot, TerminalChannelMessage, TerminalSummary } from '../../../lib/terminalTypes';
import { providerLabel } from '../../questions/providerLabel';
import type { TerminalsController } from '../controllerTypes';
import { createInputOrderGuard } from './inputOrder';
import { createOutputFlow } from './outputFlow';
import { measureFit } from './fitProbe';
import { createSendChain } from './sendChain';
import { surfaceOverlay } from './surfaceRules';
import { SurfaceNotes, SurfaceReopenButton, TerminalKeyStrip, TypingHint } from './TerminalSurfaceParts';
import {
  ATTACH_TIMEOUT_MS,
  ATTACH_TIMEOUT_NOTE,
  NO_SAVED_OUTPUT_LINE,
  SKIPPED_OUTPUT_LINE,
  terminalOptions,
} from './terminalSettings';

export interface TerminalSurfaceProps {
  terminal: TerminalSummary;
  controller: Pick<TerminalsController, 'writeTerminal'>;
  onReopen: () => void;
  reopening?: boolean;
}

type Send = (data: string | Uint8Array) => void;
const sendNothing: Send = () => {};

/** One terminal's live pane: its saved output, then live output, and the user's keystrokes back to the agent. */
export function TerminalSurface({ terminal, controller, onReopen, reopening = false }: TerminalSurfaceProps) {
  const { id, status, provider, cwd } = terminal;
  const running = status === 'running';
  const paneRef = useRef<HTMLDivElement>(null);
  const containerRef = useRef<HTMLDivElement>(null);
  const emulatorRef = useRef<Terminal | null>(null);
  const sendRef = useRef<Send>(sendNothing);
  // The mount reads the newest controller without being rebuilt when the controller object changes; the
  // terminal is the mount's own, so keys still queued when the view moves on never reach the next one.
  const writeToAgent = useEffectEvent((terminalId: string, data: string | Uint8Array) =>
    controller.writeTerminal(terminalId, data),
  );
  const [note, setNote] = useState<string | null>(null);
  const [focused, setFocused] = useState(false);
  const [keysOpen, setKeysOpen] = useState(false);

  // Another terminal, or this one started or stopped: the key strip closes and the focus ring clears.
  const shownKey = `${id}\n${status}`;
  const [shownFor, setShownFor] = useState(shownKey);
  if (shownFor !== shownKey) {
    setShownFor(shownKey);
    setKeysOpen(false);
    setFocused(false);
  }

  useEffect(() => {
    const container = containerRef.current;
    if (!container) return;
    const isRunning = status === 'running';
    let disposed = false;
    let replaying = false;
    let lastSequence = 0;
    let frame = 0;
    let detach: (() => void) | null = null;
    setNote(null);

    const emulator = new Terminal(terminalOptions(isRunning));
    const fitAddon = new FitAddon();
    emulator.loadAddon(fitAddon);
    emulatorRef.current = emulator;

    const chain = createSendChain(
      (data) => writeToAgent(id, data),
      (error) => {
        if (!disposed) setNote(error);
      },
    );
    const send: Send = (data) => chain.send(data);
    sendRef.current = send;

    const order = isRunning && paneRef.current ? createInputOrderGuard({ pane: paneRef.current, send }) : null;
    if (order) {
      emulator.attachCustomKeyEventHandler((event) => event.type !== 'keydown' || order.terminalKey(event));
    }
    const input = order
      ? emulator.onData((data) => {
          // While the snapshot replays, the emulator answers queries inside old output; the agent never asked.
          if (!replaying) order.terminalInput(data);
        })
      : null;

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
        if (isRunning && emulator.rows > 1 && emulator.cols > 1) {
          resizeTerminal(id, emulator.rows, emulator.cols).catch(() => {});
        }
      } catch {
        // A pane being laid out or torn down has no size; the next size change fits again.
      }
    };
    // The saved output is replayed before the emulator joins the page (far cheaper there), at the size the
    // pane will fit, so that opening shows it without reflowing it.
    fit();
    const observer = new ResizeObserver(() => fit());
    observer.observe(container);

    const open = () => {
      if (opened || disposed) return;
      opened = true;
      emulator.open(container);
      fit();
      if (isRunning) emulator.focus();
    };

    let timer: ReturnType<typeof setTimeout> | undefined = setTimeout(() => {
      timer = undefined;
      if (disposed) return;
      setNote(ATTACH_TIMEOUT_NOTE);
      open();
    }, ATTACH_TIMEOUT_MS);
    const stopTimer = () => {
      if (timer !== undefined) clearTimeout(timer);
      timer = undefined;
    };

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
    const flow = createOutputFlow({
      write: (bytes, processed) => write(bytes, false, processed),
      acknowledge: (sequence) =>
        subscriptionId === null ? Promise.resolve() : acknowledgeTerminalOutput(id, subscriptionId, sequence),
    });

    const onSnapshot = (snapshot: TerminalAttachSnapshot) => {
      if (disposed) return;
      stopTimer();
      setNote(null);
      subscriptionId = snapshot.subscriptionId;
      lastSequence = snapshot.sequence;
      const saved = snapshot.bytes;
      if (saved.length > 0) {
        replaying = true;
        write(saved, true, () => {
          replaying = false;
          open();
        });
        return;
      }
      if (!isRunning) write(NO_SAVED_OUTPUT_LINE, true);
      open();
    };

    const onMessage = (message: TerminalChannelMessage) => {
      if (disposed || message.event === 'exited') return;
      if (message.data.sequence <= lastSequence) return;
      const { sequence } = message.data;
      lastSequence = sequence;
      // After a skip the agent printed more than the desktop keeps while this view caught up: the newest
      // output follows a note, and the screen ends where the agent is.
      if (message.event === 'skipped') flow.write(sequence, message.data.bytes, SKIPPED_OUTPUT_LINE);
      else flow.write(sequence, message.data.bytes);
    };

    attachTerminal(id, onSnapshot, onMessage).then(
      (detachFn) => {
        if (disposed) detachFn();
        else detach = detachFn;
      },
      (error: unknown) => {
        if (disposed) return;
        stopTimer();
        setNote(error instanceof Error ? error.message : String(error));
        open();
      },
    );

    // The pane may still be laid out when the view mounts: the size is taken again once a frame is drawn.
    frame = requestAnimationFrame(() => {
      frame = 0;
      fit();
    });

    return () => {
      disposed = true;
      flow.dispose();
      if (frame) cancelAnimationFrame(frame);
      stopTimer();
      if (sendRef.current === send) sendRef.current = sendNothing;
      if (emulatorRef.current === emulator) emulatorRef.current = null;
      detach?.();
      observer.disconnect();
      input?.dispose();
      order?.dispose();
      emulator.dispose();
    };
  }, [id, status, provider, cwd]);

  const focusSoon = () => requestAnimationFrame(() => emulatorRef.current?.focus());
  // Escape closes the key panel and stays out of the terminal: to the agent it would be an interrupt.
  useEscapeLayer(() => {
    setKeysOpen(false);
    focusSoon();
  }, running && keysOpen);
  const overlay = surfaceOverlay(terminal);
  const label = providerLabel(provider);

  return (
    <div
      ref={paneRef}
      data-testid="terminal-surface"
      role="group"
      aria-label={`Interactive ${label} terminal`}
      tabIndex={running ? 0 : -1}
      className="group relative min-h-0 flex-1 overflow-hidden bg-terminal-canvas outline-none"
      onPointerDown={() => {
        if (running) emulatorRef.current?.focus();
      }}
      onFocus={(event) => {
        setFocused(true);
        if (event.target === paneRef.current) emulatorRef.current?.focus();
      }}
      onBlur={(event) => {
        if (!paneRef.current?.contains(event.relatedTarget)) setFocused(false);
      }}
    >
      {/* The controls sit in a strip of their own above the grid, so they never hide its first lines. */}
      <div
        ref={containerRef}
        data-testid="terminal-surface-emulator"
        className={`absolute inset-x-0 bottom-0 px-3 pb-3 ${running || overlay?.kind === 'reopen' ? 'top-11' : 'top-0 pt-3'}`}
      />

      {running && (
        <TerminalKeyStrip
          open={keysOpen}
          onToggle={() => {
            setKeysOpen((open) => !open);
            focusSoon();
          }}
          onKey={(bytes) => {
            if (running) sendRef.current(bytes);
            focusSoon();
          }}
        />
      )}

      {running && !focused && !keysOpen && <TypingHint />}

      {overlay?.kind === 'reopen' && (
        <SurfaceReopenButton text={overlay.text} reopening={reopening} onReopen={onReopen} />
      )}

      <SurfaceNotes note={note} overlay={overlay} />
    </div>
  );
}
