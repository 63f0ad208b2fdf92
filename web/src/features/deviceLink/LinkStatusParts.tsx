import { type DeviceLinkStatus, linkAppearance, linkDetail } from './status';

const SWITCH_LABEL = 'Allow Zentravo to control this device';

/** Where the link stands, in words, and which app, device and installation this is. */
export function LinkStatusLine({ status, label }: { status: DeviceLinkStatus; label: string }) {
  const appearance = linkAppearance(status.state, label);
  // The age is as fresh as the render that shows it; every status change renders again.
  // eslint-disable-next-line react-hooks/purity -- reading the clock here is the point
  const detail = linkDetail(status, Date.now());
  return (
    <div data-testid="device-status" className="flex items-start gap-3">
      <span aria-hidden="true" className={`mt-1.5 h-2.5 w-2.5 shrink-0 rounded-full ${appearance.dot}`} />
      <div className="min-w-0 space-y-0.5">
        <p data-testid="device-headline" className="font-medium text-foreground">
          {appearance.headline}
        </p>
        {/* The line stays when it has nothing to say, so the controls below do not move as the state changes. */}
        <p data-testid={detail ? 'device-detail' : undefined} className="min-h-[1.25rem] text-sm text-muted-foreground">
          {detail}
        </p>
        <p className="text-xs text-muted-foreground">
          {status.appLine === 'beta' ? 'Zentravo Beta' : 'Zentravo'} {status.appVersion} · {status.platform}
          {status.deviceId && (
            <>
              {' · device '}
              <code>{status.deviceId.slice(0, 8)}</code>
            </>
          )}
          {' · install '}
          <code>{status.installationId.slice(0, 8)}</code>
        </p>
      </div>
    </div>
  );
}

/** The master switch for remote control of this device. */
export function RemoteControlSwitch({
  enabled,
  busy,
  onToggle,
}: {
  enabled: boolean;
  busy: boolean;
  onToggle: () => void;
}) {
  return (
    <div className="flex items-start justify-between gap-4">
      <div className="space-y-1">
        <p className="text-sm font-medium text-foreground">{SWITCH_LABEL}</p>
        <p className="text-sm text-muted-foreground">
          The master switch. Turn it off and Zentravo drops the link and refuses every remote request, whatever else is
          enabled. Terminal control itself arrives in a later release.
        </p>
      </div>
      <button
        type="button"
        role="switch"
        aria-checked={enabled}
        aria-label={SWITCH_LABEL}
        data-testid="device-remote-control"
        disabled={busy}
        onClick={onToggle}
        className={`relative inline-flex h-6 w-11 shrink-0 items-center rounded-full transition-colors disabled:opacity-50 ${
          enabled ? 'bg-primary' : 'bg-secondary'
        }`}
      >
        <span
          aria-hidden="true"
          className={`inline-block h-5 w-5 rounded-full bg-foreground transition-transform ${enabled ? 'translate-x-5' : 'translate-x-0.5'}`}
        />
      </button>
    </div>
  );
}
