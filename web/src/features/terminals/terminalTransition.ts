/** What the user was about to do, in the words a confirmation would use ("sign out", "switch environments"). */
export type TransitionVerb = 'sign out' | 'switch environments' | 'restart';

/**
 * Runs an action that may end the user's terminals. Resolves true when the action ran and false when
 * the user declined; a failure rejects. No terminals run in this build yet, so the action simply runs.
 */
export async function runWithTerminalTransition(
  _verb: TransitionVerb,
  action: () => Promise<void> | void,
): Promise<boolean> {
  await action();
  return true;
}
