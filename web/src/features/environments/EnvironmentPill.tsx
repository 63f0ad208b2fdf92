import { useOptionalDeviceLink } from '../deviceLink/DeviceLinkProvider';
import { linkAppearance } from '../deviceLink/status';
import { environmentShortcut } from '../../lib/shortcuts';
import { useEnvironment } from './EnvironmentProvider';

/** The current backend in the top bars; a press opens the environment sheet. */
export function EnvironmentPill() {
  const { label, isProduction, openSheet } = useEnvironment();
  const status = useOptionalDeviceLink()?.status ?? null;
  const link =
    status && status.state !== 'signedOut' && status.state !== 'unsupported'
      ? linkAppearance(status.state, label)
      : null;
  const shortcut = environmentShortcut();
  const title = link
    ? `${link.headline} · change backend environment (${shortcut})`
    : `Change backend environment (${shortcut})`;

  return (
    <button
      type="button"
      data-testid="environment-pill"
      title={title}
      onClick={openSheet}
      className={`inline-flex max-w-[14rem] items-center gap-1.5 rounded-full border px-3 py-1 text-xs font-medium transition-colors ${
        isProduction
          ? 'border-border bg-element text-muted-foreground hover:text-foreground'
          : 'border-warning/40 bg-warning/10 text-warning hover:bg-warning/20'
      }`}
    >
      <span
        aria-hidden="true"
        className={`h-1.5 w-1.5 shrink-0 rounded-full ${isProduction ? 'bg-success' : 'bg-warning'}`}
      />
      <span className="truncate">{isProduction ? 'Production' : label}</span>
      {link && (
        <span
          aria-hidden="true"
          data-testid="environment-pill-link"
          className={`h-1.5 w-1.5 shrink-0 rounded-full ${link.dot}`}
        />
      )}
    </button>
  );
}
