import { useEffect, useEffectEvent, useRef, useState } from 'react';
import type { Terminal } from '@xterm/xterm';
import type { TerminalSummary } from '../../../lib/terminalTypes';
import type { TerminalsController } from '../controllerTypes';
import { type Send, startTerminalSession } from './terminalSession';

const sendNothing: Send = () => {};

/**
 * The live session behind a terminal's pane. Attach `paneRef` to the whole pane and `containerRef` to the
 * element the emulator draws in; `focus` and `send` always reach the session the pane shows now.
 */
export function useTerminalSession(
  terminal: Pick<TerminalSummary, 'id' | 'status' | 'provider' | 'cwd'>,
  controller: Pick<TerminalsController, 'writeTerminal'>,
) {
  const { id, status, provider, cwd } = terminal;
  const paneRef = useRef<HTMLDivElement>(null);
  const containerRef = useRef<HTMLDivElement>(null);
  const emulatorRef = useRef<Terminal | null>(null);
  const sendRef = useRef<Send>(sendNothing);
  const [note, setNote] = useState<string | null>(null);
  // The session reads the newest controller without being rebuilt when the controller object changes; the
  // terminal is the session's own, so keys still queued when the view moves on never reach the next one.
  const writeToAgent = useEffectEvent((terminalId: string, data: string | Uint8Array) =>
    controller.writeTerminal(terminalId, data),
  );

  // Another terminal, a start or a stop, or another provider or folder under the same id: a new session.
  useEffect(() => {
    const container = containerRef.current;
    if (!container) return;
    setNote(null);
    const session = startTerminalSession({
      terminalId: id,
      running: status === 'running',
      container,
      pane: paneRef.current,
      writeToAgent: (data) => writeToAgent(id, data),
      showNote: setNote,
    });
    emulatorRef.current = session.emulator;
    sendRef.current = session.send;
    return () => {
      if (sendRef.current === session.send) sendRef.current = sendNothing;
      if (emulatorRef.current === session.emulator) emulatorRef.current = null;
      session.close();
    };
  }, [id, status, provider, cwd]);

  return {
    paneRef,
    containerRef,
    note,
    focus: () => emulatorRef.current?.focus(),
    /** The emulator the pane shows now, if any. */
    emulator: () => emulatorRef.current,
    send: (data: string | Uint8Array) => sendRef.current(data),
  };
}
