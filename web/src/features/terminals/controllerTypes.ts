// What the workspace page and the terminal views get from `useTerminalsController(workspaceId)`.
import type {
  ProviderDecision,
  TerminalProvider,
  TerminalProviderInfo,
  TerminalSummary,
} from '../../lib/terminalTypes';
import type { ProviderQuestion } from '../questions/types';
import type { CaptainDrafts } from './captainDrafts';

export type { ProviderQuestion } from '../questions/types';
export type { TerminalSummary, TerminalProviderInfo, ProviderDecision } from '../../lib/terminalTypes';

export interface PluginInstallStep {
  label: string;
  input: string;
}

/** A detected provider with how its Zentravo plug-in is set up. */
export interface TerminalProviderWithSetup extends TerminalProviderInfo {
  pluginInstallMode: 'shell' | 'provider-prompt' | 'none';
  pluginInstallCommand: string | null;
  pluginInstallSteps: PluginInstallStep[];
  pluginCatalogVersion: number;
}

/** One line of a terminal's Captain chat; kept in memory only. */
export interface CaptainMessage {
  id: string;
  terminalId: string;
  role: 'captain' | 'user';
  text: string;
  createdAt: number;
}

export interface CreateTerminalInput {
  provider: TerminalProvider;
  title?: string;
  cwd: string;
}

/** The page's live model of one workspace's terminals, providers, questions and Captain chat. */
export interface TerminalsControllerState {
  /** A terminal scope is bound and the desktop's terminal runtime is on. */
  available: boolean;
  isLoading: boolean;
  error: string | null;
  /** Newest `updatedAt` first. */
  terminals: TerminalSummary[];
  providers: TerminalProviderWithSetup[];
  questions: ProviderQuestion[];
  messages: CaptainMessage[];
  /** Questions still waiting: the inbox badge. */
  pendingCount: number;
}

export interface TerminalsControllerOperations {
  createTerminal: (input: CreateTerminalInput) => Promise<TerminalSummary>;
  reopenTerminal: (terminalId: string) => Promise<TerminalSummary>;
  startNewTerminal: (terminalId: string) => Promise<TerminalSummary>;
  discardUnknownTerminal: (terminalId: string) => Promise<void>;
  archiveTerminal: (terminalId: string) => Promise<TerminalSummary>;
  sendPrompt: (terminalId: string, text: string) => Promise<void>;
  writeTerminal: (terminalId: string, data: string | Uint8Array) => Promise<void>;
  /** `label` is what the question shows as answered; the decision's action when left out. */
  answerQuestion: (questionId: string, decision: ProviderDecision, label?: string) => Promise<void>;
  replyToQuestion: (questionId: string, text: string) => Promise<void>;
  dismissQuestion: (questionId: string) => Promise<void>;
  installPlugin: (provider: TerminalProviderWithSetup) => Promise<TerminalSummary>;
  refresh: () => Promise<void>;
  /** What is typed and not yet sent in each terminal's Captain composer; kept as long as the model. */
  readonly captainDrafts: CaptainDrafts;
}

export type TerminalsController = TerminalsControllerState & TerminalsControllerOperations;

/** The hook's signature: one controller for the current terminal scope and the given workspace. */
export type UseTerminalsController = (workspaceId: string) => TerminalsController;
