// How a terminal's folder and state read in the active terminal's header.
import type { TerminalSummary } from '../../../lib/terminalTypes';

export function normalizeFolderPath(path: string): string {
  const normalized = path.trim().replaceAll('\\', '/').replace(/\/+$/, '');
  return normalized === '' ? '/' : normalized;
}

/** The home folder itself: an agent started there is asked to trust the whole home every time. */
export function isHomeFolder(path: string, home: string | null | undefined): boolean {
  if (path.trim() === '~') return true;
  if (!home) return false;
  return normalizeFolderPath(path) === normalizeFolderPath(home);
}

export function terminalStatusLabel(
  terminal: Pick<TerminalSummary, 'status' | 'stopReason' | 'providerSessionEstablished' | 'resumeCapabilityVerified' | 'exitCode'>,
): string {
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
      return terminal.providerSessionEstablished && terminal.resumeCapabilityVerified
        ? 'Archived · ready to resume'
        : 'Archived · ready to reopen';
    case 'failed':
      return 'Needs attention';
    case 'unknown':
      return 'Recovery needed';
    default:
      return terminal.exitCode === null ? 'Exited' : `Exited ${terminal.exitCode}`;
  }
}
