// Placeholder until the environment pill lands.
import { useEnvironment } from './EnvironmentProvider';

export function EnvironmentPill() {
  const { label, openSheet } = useEnvironment();
  return (
    <button
      type="button"
      data-testid="environment-pill"
      onClick={openSheet}
      className="rounded-full border border-border px-3 py-1 text-xs text-muted-foreground"
    >
      {label}
    </button>
  );
}
