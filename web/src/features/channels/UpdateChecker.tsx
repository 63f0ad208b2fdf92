/** Looks for updates and offers them; updates are not offered in this build yet. */
export function UpdateChecker() {
  return null;
}
