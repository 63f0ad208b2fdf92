// Sign-out, an environment switch and a restart after an update change who owns the local terminals or end
// the process. Each runs inside a guarded transition: the device link stays closed, the desktop reserves
// the change, the user agrees before running terminals stop, and the change is then committed, performed
// and finalized — or cancelled, leaving terminal access as it was.
import { errorText } from '../../lib/ipc';
import { message } from '../../lib/plugins/dialog';
import {
  beginTransition,
  cancelTransition,
  commitTransition,
  finalizeTransition,
  isDesktopShell,
  terminalRuntimeEnabled,
} from '../../lib/terminalClient';
import type { TerminalSummary, TransitionKind } from '../../lib/terminalTypes';
import { holdDeviceLinkForTransition } from '../deviceLink/holds';
import { noteNativePrincipalDropped } from './scopeGate';

/** What the user was about to do, in the words the confirmation uses. */
export type TransitionVerb = 'sign out' | 'switch environments' | 'restart to finish updating';

export interface TransitionHold {
  /** The desktop's reservation, or null when there was nothing to reserve. */
  token: string | null;
  /** Lets the device link bind again; only the first call counts. */
  releaseDeviceLink: () => void;
}

export const TRANSITION_DIALOG_TITLE = 'Stop running terminals?';
export const CONFIRM_LABEL = 'Stop and continue';
export const CANCEL_LABEL = 'Cancel';
const LISTED_TITLES = 8;

/** The confirmation's message for the terminals the change would stop. */
export function transitionConfirmationText(terminals: Pick<TerminalSummary, 'title'>[], verb: TransitionVerb): string {
  const count = terminals.length;
  const lines = terminals.slice(0, LISTED_TITLES).map((terminal) => `• ${terminal.title}`);
  if (count > LISTED_TITLES) lines.push(`• and ${count - LISTED_TITLES} more`);
  return [
    `${count} active or recovery-needed terminal session${count === 1 ? '' : 's'} must be settled before Zentravo can ${verb}.`,
    'Running sessions will stop and remain ready to reopen. An uncertain recovery record will safely block the change.',
    '',
    ...lines,
  ].join('\n');
}

function asError(reason: unknown): Error {
  return reason instanceof Error ? reason : new Error(errorText(reason));
}

/**
 * Closes the device link, reserves the change and, when terminals would stop, asks the user. Resolves with
 * the hold the caller now owns, or null when the user declined (nothing is left reserved or held).
 */
export async function beginTerminalTransition(
  kind: TransitionKind,
  verb: TransitionVerb,
): Promise<TransitionHold | null> {
  const releaseDeviceLink = await holdDeviceLinkForTransition();
  let token: string;
  let terminals: TerminalSummary[];
  try {
    if (!isDesktopShell() || !(await terminalRuntimeEnabled())) return { token: null, releaseDeviceLink };
    ({ token, terminals } = await beginTransition(kind));
  } catch (error) {
    releaseDeviceLink();
    throw asError(error);
  }
  try {
    if (terminals.length > 0) {
      const clicked = await message(transitionConfirmationText(terminals, verb), {
        title: TRANSITION_DIALOG_TITLE,
        kind: 'warning',
        buttons: [CONFIRM_LABEL, CANCEL_LABEL],
        destructive: true,
      });
      if (clicked !== CONFIRM_LABEL) {
        await cancelTransition(token);
        releaseDeviceLink();
        return null;
      }
    }
    await commitTransition(token);
  } catch (error) {
    // Nothing was committed: make sure the reservation does not outlive this attempt.
    await cancelTransition(token).catch(() => {});
    releaseDeviceLink();
    throw asError(error);
  }
  return { token, releaseDeviceLink };
}

/** A restart reservation is never finalized: the relaunch ends the process, or the caller cancels it. */
export function beginRestartTransition(verb: TransitionVerb): Promise<TransitionHold | null> {
  return beginTerminalTransition('app_restart', verb);
}

/** Gives back a hold whose change did not happen; the device link is released even when the cancel fails. */
export async function cancelTransitionHold(hold: TransitionHold): Promise<void> {
  try {
    if (hold.token !== null) await cancelTransition(hold.token);
  } finally {
    hold.releaseDeviceLink();
  }
}

/**
 * Runs an action that may end the user's terminals. Resolves true when the action ran and the change was
 * finalized, false when the user declined (the action did not run); a failure rejects.
 */
export async function runWithTerminalTransition(
  verb: TransitionVerb,
  action: () => Promise<void> | void,
): Promise<boolean> {
  const hold = await beginTerminalTransition('context_change', verb);
  if (hold === null) return false;
  try {
    try {
      await action();
    } catch (error) {
      await cancelTransitionHold(hold).catch(() => {});
      throw error;
    }
    if (hold.token !== null) {
      try {
        await finalizeTransition(hold.token);
      } finally {
        // The desktop unbinds its terminal owner when it finalizes; after a failed finalize nobody knows.
        // Either way the terminal scope gate binds again, even for an account and backend that stayed.
        noteNativePrincipalDropped();
      }
    }
    return true;
  } finally {
    hold.releaseDeviceLink();
  }
}
