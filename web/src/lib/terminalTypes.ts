// The shapes the desktop's terminal commands and terminal app events carry, as the page reads them.

export type TerminalProvider = 'shell' | 'claude-code' | 'codex' | 'cursor' | 'kimi-code';

export type TerminalStatus = 'starting' | 'running' | 'stopped' | 'exited' | 'archived' | 'failed' | 'unknown';

/** One terminal record as the desktop reports it in command results and "zentravo-terminal-changed". */
export interface TerminalSummary {
  id: string;
  scopeId: string;
  deviceId: string;
  workspaceId: string;
  channelId: string;
  title: string;
  provider: TerminalProvider;
  purpose: 'work' | 'plugin_setup';
  cwd: string;
  status: TerminalStatus;
  stopReason: string | null;
  providerSessionId: string | null;
  providerSessionEstablished: boolean;
  resumeCapabilityVerified: boolean;
  processId?: number;
  runNonce?: string;
  launchGuardVersion: number;
  createdAt: number;
  updatedAt: number;
  archivedAt: number | null;
  exitCode: number | null;
  lastError: string | null;
}

/** A provider the desktop looked for on this machine. */
export interface TerminalProviderInfo {
  provider: TerminalProvider;
  label: string;
  executable: string;
  installed: boolean;
  supportsExactResume: boolean;
  eventBridgeReady: boolean;
}

export interface TerminalPrincipalBinding {
  scopeId: string;
  userId: string;
}

export interface TerminalTransitionReservation {
  token: string;
  terminals: TerminalSummary[];
}

export interface TerminalAttachSnapshot {
  subscriptionId: string;
  terminal: TerminalSummary;
  sequence: number;
  /** The output ring as it stood, handed over beside the reply as raw bytes. */
  bytes: Uint8Array;
}

// Output travels as raw bytes beside the message (the bridge puts them in `data.bytes`), never as text.
export type TerminalChannelMessage =
  | { event: 'output'; data: { terminalId: string; sequence: number; bytes: Uint8Array } }
  // The window fell further behind than the desktop keeps: the newest output in place of what it missed.
  | { event: 'skipped'; data: { terminalId: string; sequence: number; bytes: Uint8Array } }
  | { event: 'exited'; data: { terminalId: string; exitCode: number | null } };

export interface ProviderEventTarget {
  id: string;
  scopeId?: string | null;
  channelId?: string | null;
  workspaceId?: string | null;
}

/** A hook event of an agent, as recorded by the desktop. `event` is the agent's own payload. */
export interface ProviderEventEnvelope {
  schema: string;
  id: string;
  occurredAt: string;
  provider: string;
  kind: string;
  blocking: boolean;
  terminal: ProviderEventTarget;
  session?: unknown;
  event?: unknown;
}

/** The user's answer to a blocking question. */
export interface ProviderDecision {
  action: string;
  message?: string;
  content?: Record<string, unknown>;
}

export type ProviderEventResolution = 'answered' | 'dismissed';

/** Payload of "zentravo-terminal-provider-event-settled". */
export interface ProviderEventSettled {
  eventId: string;
  terminalId: string;
  resolution: ProviderEventResolution;
}

export type TransitionKind = 'context_change' | 'app_restart';
