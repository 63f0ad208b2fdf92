// What the pane and the active terminal's header offer for each state of a terminal.
import type { TerminalSummary } from '../../../lib/terminalTypes';
import { providerLabel } from '../../questions/providerLabel';

export type SurfaceOverlay =
  { kind: 'pill'; tone: 'plain' | 'amber'; text: string } | { kind: 'reopen'; text: string } | null;

type OverlayFields = Pick<TerminalSummary, 'status' | 'provider' | 'processId'>;

export function surfaceOverlay(terminal: OverlayFields): SurfaceOverlay {
  const { status, provider } = terminal;
  if (status === 'starting') return { kind: 'pill', tone: 'plain', text: 'Starting terminal…' };
  if (status === 'unknown') {
    return { kind: 'pill', tone: 'amber', text: 'Recovery needed · use Discard & start new above' };
  }
  if (status === 'failed') {
    return terminal.processId != null
      ? { kind: 'pill', tone: 'amber', text: 'Provider process did not stop · use Stop process above' }
      : { kind: 'pill', tone: 'amber', text: 'Needs attention · use the recovery control above' };
  }
  if (provider === 'shell') {
    return status === 'running'
      ? null
      : { kind: 'pill', tone: 'plain', text: 'Legacy shell terminals cannot be reopened' };
  }
  if (status === 'archived' || status === 'exited' || status === 'stopped') {
    return { kind: 'reopen', text: `Reopen ${providerLabel(provider)} to type` };
  }
  return null;
}

export type HeaderActions =
  | { kind: 'archive' }
  | { kind: 'discard' }
  | { kind: 'stop-process' }
  | { kind: 'legacy' }
  | { kind: 'resume'; startNew: boolean; reopenLabel: 'Retry resume' | 'Resume session' | 'Reopen' };

type HeaderFields = Pick<
  TerminalSummary,
  'status' | 'provider' | 'processId' | 'providerSessionEstablished' | 'resumeCapabilityVerified' | 'exitCode'
>;

export function headerActions(terminal: HeaderFields): HeaderActions {
  const { status } = terminal;
  if (status === 'running' || status === 'starting') return { kind: 'archive' };
  if (status === 'unknown') return { kind: 'discard' };
  if (status === 'failed' && terminal.processId != null) return { kind: 'stop-process' };
  if (terminal.provider === 'shell') return { kind: 'legacy' };
  const resumable = terminal.providerSessionEstablished && terminal.resumeCapabilityVerified;
  const troubled = status === 'failed' || (terminal.exitCode ?? 0) !== 0;
  return {
    kind: 'resume',
    startNew: terminal.providerSessionEstablished,
    reopenLabel: resumable ? (troubled ? 'Retry resume' : 'Resume session') : 'Reopen',
  };
}
