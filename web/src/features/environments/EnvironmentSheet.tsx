// Placeholder until the environment sheet lands: nothing to show.
export function EnvironmentSheet() {
  return null;
}
