// The page's only road to the desktop's terminal runtime: one function per terminal command, each sending
// exactly the arguments the desktop reads and handing back its answer unchanged.
import { z } from 'zod';
import { Channel, invoke, isDesktop } from './ipc';
import {
  attachSnapshotSchema,
  channelMessageSchema,
  principalBindingSchema,
  providerEventsSchema,
  providerInfosSchema,
  reservationSchema,
  terminalSummariesSchema,
  terminalSummarySchema,
} from './terminalSchemas';
import type {
  ProviderDecision,
  ProviderEventEnvelope,
  ProviderEventResolution,
  TerminalAttachSnapshot,
  TerminalChannelMessage,
  TerminalPrincipalBinding,
  TerminalProvider,
  TerminalProviderInfo,
  TerminalSummary,
  TerminalTransitionReservation,
  TransitionKind,
} from './terminalTypes';

/** True inside the desktop shell; a plain browser never sends a terminal command. */
export function isDesktopShell(): boolean {
  return isDesktop();
}

// What a newly opened terminal asks for; the runtime resizes it once the emulator has measured itself.
const DEFAULT_ROWS = 32;
const DEFAULT_COLS = 120;

export function terminalRuntimeEnabled(): Promise<boolean> {
  return invoke('terminal_runtime_enabled', {}, z.boolean());
}

export function bindTerminalPrincipal(apiBaseUrl: string, accessToken: string): Promise<TerminalPrincipalBinding> {
  return invoke('terminal_bind_principal', { apiBaseUrl, accessToken }, principalBindingSchema);
}

export async function clearTerminalPrincipal(): Promise<void> {
  await invoke('terminal_clear_principal');
}

export function beginTransition(kind: TransitionKind): Promise<TerminalTransitionReservation> {
  return invoke('terminal_begin_transition', { kind }, reservationSchema);
}

export async function commitTransition(token: string): Promise<void> {
  await invoke('terminal_commit_transition', { token });
}

export async function cancelTransition(token: string): Promise<void> {
  await invoke('terminal_cancel_transition', { token });
}

export async function finalizeTransition(token: string): Promise<void> {
  await invoke('terminal_finalize_transition', { token });
}

export function listTerminals(workspaceId: string): Promise<TerminalSummary[]> {
  return invoke('terminal_list', { workspaceId }, terminalSummariesSchema);
}

export function providerInfo(): Promise<TerminalProviderInfo[]> {
  return invoke('terminal_provider_info', {}, providerInfosSchema);
}

export function providerEvents(workspaceId: string): Promise<ProviderEventEnvelope[]> {
  return invoke('terminal_provider_events', { workspaceId }, providerEventsSchema);
}

export interface NewTerminalInput {
  provider: TerminalProvider;
  title?: string;
  cwd: string;
}

export function createTerminal(workspaceId: string, input: NewTerminalInput): Promise<TerminalSummary> {
  // The runtime picks the channel and the size itself; an empty title means "let the runtime name it".
  const sent: Record<string, unknown> = { provider: input.provider, cwd: input.cwd, workspaceId };
  if (input.title) sent.title = input.title;
  return invoke('terminal_create', { input: sent }, terminalSummarySchema);
}

export function createSetupTerminal(workspaceId: string, provider: TerminalProvider): Promise<TerminalSummary> {
  return invoke('terminal_create_setup', { input: { provider, workspaceId } }, terminalSummarySchema);
}

export function reopenTerminal(terminalId: string, rows = DEFAULT_ROWS, cols = DEFAULT_COLS): Promise<TerminalSummary> {
  return invoke('terminal_reopen', { terminalId, rows, cols }, terminalSummarySchema);
}

export function startNewTerminal(
  terminalId: string,
  rows = DEFAULT_ROWS,
  cols = DEFAULT_COLS,
): Promise<TerminalSummary> {
  return invoke('terminal_start_new', { terminalId, rows, cols }, terminalSummarySchema);
}

export async function discardUnknownTerminal(terminalId: string): Promise<void> {
  await invoke('terminal_discard_unknown', { terminalId });
}

export function archiveTerminal(terminalId: string): Promise<TerminalSummary> {
  return invoke('terminal_archive', { terminalId }, terminalSummarySchema);
}

/** Standard Base64 with padding of raw bytes. */
export function bytesToBase64(bytes: Uint8Array): string {
  let binary = '';
  // Chunked so a large paste never exceeds the engine's argument limit.
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

/** Sends keystrokes or pasted bytes; text goes as its UTF-8 bytes. */
export async function writeTerminal(terminalId: string, data: string | Uint8Array): Promise<void> {
  const bytes = typeof data === 'string' ? new TextEncoder().encode(data) : data;
  await invoke('terminal_write', { terminalId, dataBase64: bytesToBase64(bytes) });
}

export async function promptTerminal(terminalId: string, prompt: string): Promise<void> {
  await invoke('terminal_prompt', { terminalId, prompt });
}

export async function resizeTerminal(terminalId: string, rows: number, cols: number): Promise<void> {
  await invoke('terminal_resize', { terminalId, rows, cols });
}

export async function answerProviderEvent(eventId: string, decision: ProviderDecision): Promise<void> {
  await invoke('terminal_answer_event', { eventId, decision });
}

export async function resolveProviderEvent(eventId: string, resolution: ProviderEventResolution): Promise<void> {
  await invoke('terminal_resolve_provider_event', { eventId, resolution });
}

/** Tells the desktop the window has shown a subscription's output up to `sequence`, so it may send more. */
export async function acknowledgeTerminalOutput(
  terminalId: string,
  subscriptionId: string,
  sequence: number,
): Promise<void> {
  await invoke('terminal_acknowledge_output', { terminalId, subscriptionId, sequence });
}

export async function detachTerminal(terminalId: string, subscriptionId: string): Promise<void> {
  await invoke('terminal_detach', { terminalId, subscriptionId });
}

/**
 * Joins a terminal's output snapshot and its live output. Messages that arrive before the snapshot wait;
 * output already contained in the snapshot (sequence not above it) is dropped, so nothing shows twice.
 * Resolves with the detach function.
 */
export async function attachTerminal(
  terminalId: string,
  onSnapshot: (snapshot: TerminalAttachSnapshot) => void,
  onMessage: (message: TerminalChannelMessage) => void,
): Promise<() => void> {
  let queue: TerminalChannelMessage[] | null = [];
  const channel = new Channel<TerminalChannelMessage>((message) => {
    if (queue) queue.push(message);
    else onMessage(message);
  }, channelMessageSchema);
  let snapshot: TerminalAttachSnapshot;
  try {
    snapshot = await invoke('terminal_attach', { terminalId, onEvent: channel }, attachSnapshotSchema);
  } catch (error) {
    queue = null;
    channel.close();
    throw error;
  }
  onSnapshot(snapshot);
  const waiting = queue;
  queue = null;
  for (const message of waiting) {
    if (message.event === 'output' && message.data.sequence <= snapshot.sequence) continue;
    onMessage(message);
  }
  return () => {
    channel.close();
    detachTerminal(terminalId, snapshot.subscriptionId).catch(() => {});
  };
}
