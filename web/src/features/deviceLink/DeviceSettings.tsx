import { useEffect, useState } from 'react';
import { Button } from '../../components/Button';
import { TextInput } from '../../components/TextInput';
import { errorText } from '../../lib/ipc';
import { useEnvironment } from '../environments/EnvironmentProvider';
import { useDeviceLink } from './DeviceLinkProvider';
import { LinkStatusLine, RemoteControlSwitch } from './LinkStatusParts';
import type { DeviceLinkStatus } from './status';

const TITLE = 'Devices & remote control';
const NAME_LIMIT = 120;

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

  return (
    <div className="mt-4 space-y-6">
      <LinkStatusLine status={status} label={label} />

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

      <DeviceNameForm status={status} busy={busy === 'rename'} onRename={(name) => run('rename', () => rename(name))} />

      <RemoteControlSwitch
        enabled={status.enabled}
        busy={busy === 'toggle'}
        onToggle={() => void run('toggle', () => setEnabled(!status.enabled))}
      />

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

/** This machine's name as the web and chat list it, following the desktop's until the person edits it. */
function DeviceNameForm({
  status,
  busy,
  onRename,
}: {
  status: DeviceLinkStatus;
  busy: boolean;
  onRename: (name: string) => Promise<boolean>;
}) {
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

  const trimmed = name.trim();
  const canSave = trimmed !== '' && trimmed !== status.deviceName && status.deviceId !== null;

  return (
    <form
      className="space-y-2"
      onSubmit={(event) => {
        event.preventDefault();
        if (!canSave) return;
        void onRename(trimmed).then((done) => done && setSaved(true));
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
        <Button type="submit" disabled={!canSave} busy={busy} data-testid="device-name-save">
          {saved ? 'Saved' : 'Save'}
        </Button>
      </div>
      {status.deviceId === null && (
        <p className="text-xs text-muted-foreground">
          Renaming needs the device to be registered with this backend first.
        </p>
      )}
    </form>
  );
}
