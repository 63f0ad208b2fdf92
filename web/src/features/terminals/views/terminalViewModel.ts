// What the terminal overview, its cards and the new-terminal dialog derive from the controller's data.
// Pure: nothing here calls the desktop.
import type { TerminalProvider, TerminalSummary } from '../../../lib/terminalTypes';
import { providerLabel } from '../../questions/providerLabel';
import type { TerminalProviderInfo } from '../controllerTypes';

/** The agents a new terminal can run, in the order the dialog offers them; a plain shell is never offered. */
export const NEW_TERMINAL_PROVIDERS: readonly TerminalProvider[] = ['claude-code', 'codex', 'cursor', 'kimi-code'];

export function normalizeFolderPath(path: string): string {
  const normalized = path.trim().replaceAll('\\', '/').replace(/\/+$/, '');
  return normalized === '' ? '/' : normalized;
}

/** Claude Code never remembers trust for the home folder, so the dialog must recognise it however it is typed. */
export function isHomeFolder(path: string, home: string | null | undefined): boolean {
  if (path.trim() === '~') return true;
  if (!home) return false;
  return normalizeFolderPath(path) === normalizeFolderPath(home);
}

/** Where the user last put an agent to work; empty until the home folder is known, so it is never offered. */
export function suggestedWorkingFolder(terminals: readonly TerminalSummary[], home: string | null): string {
  if (home === null) return '';
  let best: TerminalSummary | undefined;
  for (const terminal of terminals) {
    if (terminal.purpose !== 'work' || terminal.cwd.trim() === '' || isHomeFolder(terminal.cwd, home)) continue;
    if (best === undefined || terminal.updatedAt > best.updatedAt) best = terminal;
  }
  return best?.cwd ?? '';
}

/** The workspace channel a terminal stands for; its own default channel does not count. */
export function workspaceChannelId(terminal: Pick<TerminalSummary, 'channelId'>): string | undefined {
  const id = terminal.channelId.trim();
  return id === '' || id.startsWith('terminal:') ? undefined : id;
}

type StatusFields = Pick<
  TerminalSummary,
  'status' | 'stopReason' | 'providerSessionEstablished' | 'resumeCapabilityVerified' | 'exitCode'
>;

export function canResumeSession(
  terminal: Pick<TerminalSummary, 'providerSessionEstablished' | 'resumeCapabilityVerified'>,
): boolean {
  return terminal.providerSessionEstablished && terminal.resumeCapabilityVerified;
}

export function terminalStatusLabel(terminal: StatusFields): string {
  switch (terminal.status) {
    case 'running':
      return 'Running';
    case 'starting':
      return 'Starting';
    case 'stopped':
      if (terminal.stopReason === 'stopped_by_context_change') return 'Stopped when account changed';
      if (terminal.stopReason === 'stopped_by_app_quit') return 'Stopped when Zentravo quit';
      return 'Recovered after app crash';
    case 'archived':
      return canResumeSession(terminal) ? 'Archived · ready to resume' : 'Archived · ready to reopen';
    case 'failed':
      return 'Needs attention';
    case 'unknown':
      return 'Recovery needed';
    default:
      return terminal.exitCode === null ? 'Exited' : `Exited ${terminal.exitCode}`;
  }
}

const MINUTE = 60_000;
const HOUR = 3_600_000;
const DAY = 86_400_000;

export function formatRelativeTime(time: number, now: number = Date.now(), locale?: string): string {
  const age = Math.max(0, now - time);
  if (age < MINUTE) return 'now';
  if (age < HOUR) return `${Math.floor(age / MINUTE)}m`;
  if (age < DAY) return `${Math.floor(age / HOUR)}h`;
  return new Date(time).toLocaleDateString(locale, { month: 'short', day: 'numeric' });
}

export function isReopenable(terminal: Pick<TerminalSummary, 'provider' | 'status'>): boolean {
  return (
    terminal.provider !== 'shell' &&
    (terminal.status === 'archived' || terminal.status === 'exited' || terminal.status === 'stopped')
  );
}

export function isProviderInstalled(provider: TerminalProvider, providers: readonly TerminalProviderInfo[]): boolean {
  return providers.some((info) => info.provider === provider && info.installed);
}

/** The first installed agent in the dialog's order; Claude Code when none is installed. */
export function defaultNewTerminalProvider(providers: readonly TerminalProviderInfo[]): TerminalProvider {
  return NEW_TERMINAL_PROVIDERS.find((provider) => isProviderInstalled(provider, providers)) ?? 'claude-code';
}

/** The dialog's choice, fallen back to the default whenever the chosen agent is not installed. */
export function effectiveNewTerminalProvider(
  chosen: TerminalProvider,
  providers: readonly TerminalProviderInfo[],
): TerminalProvider {
  return isProviderInstalled(chosen, providers) ? chosen : defaultNewTerminalProvider(providers);
}

export interface NewTerminalChoice {
  provider: TerminalProvider;
  folder: string;
  home: string | null;
  providers: readonly TerminalProviderInfo[];
}

export function blocksClaudeInHome({ provider, folder, home }: NewTerminalChoice): boolean {
  return provider === 'claude-code' && isHomeFolder(folder, home);
}

/** Why the dialog may not start this terminal, in the order the user should fix things; null when it may. */
export function newTerminalProblem(choice: NewTerminalChoice): string | null {
  if (choice.folder.trim() === '') return 'Choose a project folder for this terminal.';
  if (blocksClaudeInHome(choice)) {
    return 'Claude Code does not remember trust for your Home folder. Choose a project subfolder instead.';
  }
  if (!isProviderInstalled(choice.provider, choice.providers))
    return `${providerLabel(choice.provider)} is not installed on this machine.`;
  return null;
}
