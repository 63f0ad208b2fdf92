import { useEffect, useState } from 'react';
import { Button } from '../../components/Button';
import { TextInput } from '../../components/TextInput';
import { errorText } from '../../lib/ipc';
import { useEnvironment } from '../environments/EnvironmentProvider';
import { useDeviceLink } from './DeviceLinkProvider';
import { type DeviceLinkStatus, linkAppearance, linkDetail } from './status';

const TITLE = 'Devices & remote control';
const NAME_LIMIT = 120;
const SWITCH_LABEL = 'Allow Zentravo to control this device';

type Action = 'reconnect' | 'rename' | 'toggle';

/** The device link's state, this device's name and the remote-control switch. */
export function DeviceSettings() {
  const { status } = useDeviceLink();
  return (
    <section
      data-testid="device-settings"
      className="mx-auto w-full max-w-2xl rounded-2xl border border-border bg-card p-6"
    >
      <h1 className="text-xl font-semibold text-foreground">{TITLE}</h1>
      {status ? (
        <LinkControls status={status} />
      ) : (
        <p data-testid="device-no-runtime" className="mt-2 text-sm text-muted-foreground">
          This build has no Device Link runtime, so Zentravo cannot reach this machine from the web.
        </p>
      )}
    </section>
  );
}

function LinkControls({ status }: { status: DeviceLinkStatus }) {
  const { setEnabled, rename, reconnect } = useDeviceLink();
  const { label } = useEnvironment();
  const [busy, setBusy] = useState<Action | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [name, setName] = useState(status.deviceName);
  const [saved, setSaved] = useState(false);

  // The name shown follows the desktop's: a rename from elsewhere (or this one's answer) refills the field.
  const [desktopName, setDesktopName] = useState(status.deviceName);
  if (status.deviceName !== desktopName) {
    setDesktopName(status.deviceName);
    setName(status.deviceName);
  }

  useEffect(() => {
    if (!saved) return;
    const timer = setTimeout(() => setSaved(false), 1500);
    return () => clearTimeout(timer);
  }, [saved]);

  const run = async (action: Action, work: () => Promise<void>): Promise<boolean> => {
    setBusy(action);
    setFailure(null);
    try {
      await work();
      return true;
    } catch (error) {
      setFailure(errorText(error));
      return false;
    } finally {
      setBusy(null);
    }
  };

  const appearance = linkAppearance(status.state, label);
  // The age is as fresh as the render that shows it; every status change renders again.
  // eslint-disable-next-line react-hooks/purity -- reading the clock here is the point
  const detail = linkDetail(status, Date.now());
  const trimmed = name.trim();
  const canSave = trimmed !== '' && trimmed !== status.deviceName && status.deviceId !== null;

  return (
    <div className="mt-4 space-y-6">
      <div data-testid="device-status" className="flex items-start gap-3">
        <span aria-hidden="true" className={`mt-1.5 h-2.5 w-2.5 shrink-0 rounded-full ${appearance.dot}`} />
        <div className="min-w-0 space-y-0.5">
          <p data-testid="device-headline" className="font-medium text-foreground">
            {appearance.headline}
          </p>
          {/* The line stays when it has nothing to say, so the controls below do not move as the state changes. */}
          <p
            data-testid={detail ? 'device-detail' : undefined}
            className="min-h-[1.25rem] text-sm text-muted-foreground"
          >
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

      {status.state === 'revoked' || status.state === 'superseded' ? (
        <Button
          busy={busy === 'reconnect'}
          onClick={() => void run('reconnect', reconnect)}
          data-testid="device-reconnect"
        >
          Reconnect this device
        </Button>
      ) : (
        // Kept in place, unseen, while the link is not online: turning remote control off or on must not move
        // the switch out from under the pointer.
        <p
          data-testid="device-reachable"
          aria-hidden={status.state !== 'online' || undefined}
          className={`text-sm text-muted-foreground ${status.state === 'online' ? '' : 'invisible'}`}
        >
          This device is reachable from <strong className="text-foreground">{label}</strong> only. Switch its backend to
          control it from another one.
        </p>
      )}

      <form
        className="space-y-2"
        onSubmit={(event) => {
          event.preventDefault();
          if (!canSave) return;
          void run('rename', () => rename(trimmed)).then((done) => done && setSaved(true));
        }}
      >
        <label htmlFor="device-name" className="text-sm font-medium text-foreground">
          Device name
        </label>
        <p className="text-sm text-muted-foreground">
          What this machine is called on the web and in chat when Zentravo lists your devices.
        </p>
        <div className="flex gap-2">
          <TextInput
            id="device-name"
            data-testid="device-name"
            maxLength={NAME_LIMIT}
            value={name}
            onChange={(event) => setName(event.target.value)}
          />
          <Button type="submit" disabled={!canSave} busy={busy === 'rename'} data-testid="device-name-save">
            {saved ? 'Saved' : 'Save'}
          </Button>
        </div>
        {status.deviceId === null && (
          <p className="text-xs text-muted-foreground">
            Renaming needs the device to be registered with this backend first.
          </p>
        )}
      </form>

      <div className="flex items-start justify-between gap-4">
        <div className="space-y-1">
          <p className="text-sm font-medium text-foreground">{SWITCH_LABEL}</p>
          <p className="text-sm text-muted-foreground">
            The master switch. Turn it off and Zentravo drops the link and refuses every remote request, whatever else
            is enabled. Terminal control itself arrives in a later release.
          </p>
        </div>
        <button
          type="button"
          role="switch"
          aria-checked={status.enabled}
          aria-label={SWITCH_LABEL}
          data-testid="device-remote-control"
          disabled={busy === 'toggle'}
          onClick={() => void run('toggle', () => setEnabled(!status.enabled))}
          className={`relative inline-flex h-6 w-11 shrink-0 items-center rounded-full transition-colors disabled:opacity-50 ${
            status.enabled ? 'bg-primary' : 'bg-secondary'
          }`}
        >
          <span
            aria-hidden="true"
            className={`inline-block h-5 w-5 rounded-full bg-white transition-transform ${status.enabled ? 'translate-x-5' : 'translate-x-0.5'}`}
          />
        </button>
      </div>

      {failure && (
        <p
          role="alert"
          data-testid="device-error"
          className="rounded-lg border border-destructive/40 bg-destructive/10 px-3 py-2 text-sm text-destructive"
        >
          {failure}
        </p>
      )}
    </div>
  );
}
