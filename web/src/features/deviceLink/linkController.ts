// Keeps the desktop's device link bound to the signed-in account of the current backend, and holds the
// latest status the desktop reported. Framework-free; `DeviceLinkProvider` feeds it the account and
// renders its state.
import { invoke, isDesktop, listen } from '../../lib/ipc';
import { isDeviceLinkHeld, onDeviceLinkHoldChange } from './holds';
import { type DeviceLinkStatus, deviceLinkStatusSchema } from './status';

export interface LinkInputs {
  principalKey: string | null;
  apiBaseUrl: string;
  accessToken: string | null;
  channel: string | null;
}

export interface LinkState {
  status: DeviceLinkStatus | null;
}

const NO_INPUTS: LinkInputs = { principalKey: null, apiBaseUrl: '', accessToken: null, channel: null };

export class DeviceLinkController {
  #state: LinkState = { status: null };
  readonly #listeners = new Set<() => void>();
  #inputs: LinkInputs = NO_INPUTS;
  #boundKey: string | null = null;
  #binding = false;
  // Counts binds and ends: an answer that arrives after a newer bind started, or after the controller
  // stopped, must not overwrite what came later.
  #run = 0;
  #stops: (() => void)[] = [];
  #active = false;
  // Counts stops: a subscription that completes after the controller stopped (and perhaps started
  // again) belongs to no run and ends at once.
  #lifetime = 0;

  readonly subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  readonly getState = (): LinkState => this.#state;

  #setStatus(status: DeviceLinkStatus): void {
    if (!this.#active) return;
    const before = this.#state.status?.state;
    this.#state = { status };
    for (const listener of [...this.#listeners]) listener();
    if (status.state !== before) this.#reconcile();
  }

  /** Starts the status feed and the binding; only in the desktop, where there is a link to bind. */
  start(): void {
    if (this.#active) return;
    this.#active = true;
    if (!isDesktop()) return;
    const run = this.#run;
    const lifetime = this.#lifetime;
    invoke('device_link_status', {}, deviceLinkStatusSchema).then(
      (status) => run === this.#run && this.#setStatus(status),
      () => console.error('[device link] status unavailable'),
    );
    listen('device-link://status', (status) => this.#setStatus(status), deviceLinkStatusSchema).then(
      (stop) => {
        if (lifetime === this.#lifetime) this.#stops.push(stop);
        else stop();
      },
      () => console.error('[device link] status subscription failed'),
    );
    this.#stops.push(onDeviceLinkHoldChange(() => this.#reconcile()));
    this.#reconcile();
  }

  stop(): void {
    this.#active = false;
    this.#lifetime++;
    this.#run++;
    this.#binding = false;
    for (const stop of this.#stops.splice(0)) stop();
  }

  setInputs(inputs: LinkInputs): void {
    const same =
      inputs.principalKey === this.#inputs.principalKey &&
      inputs.apiBaseUrl === this.#inputs.apiBaseUrl &&
      inputs.accessToken === this.#inputs.accessToken &&
      inputs.channel === this.#inputs.channel;
    if (same) return;
    this.#inputs = inputs;
    this.#reconcile();
  }

  #reconcile(): void {
    if (!this.#active || !isDesktop() || this.#binding || isDeviceLinkHeld()) return;
    const { principalKey, apiBaseUrl, accessToken, channel } = this.#inputs;
    if (principalKey === null || accessToken === null) {
      if (this.#boundKey === null) return;
      this.#boundKey = null;
      const run = this.#run;
      this.#command('device_link_clear_principal', {}).then(
        (status) => run === this.#run && this.#setStatus(status),
        (error: unknown) => console.error('[device link] could not clear', error),
      );
      return;
    }
    if (principalKey === this.#boundKey && this.#state.status?.state !== 'signedOut') return;
    const run = ++this.#run;
    const inputs = this.#inputs;
    this.#binding = true;
    this.#command('device_link_bind_principal', { apiBaseUrl, accessToken, channel })
      .then(
        (status) => {
          if (run !== this.#run) return;
          this.#boundKey = principalKey;
          this.#binding = false;
          this.#setStatus(status);
        },
        (error: unknown) => console.error('[device link] could not bind', error),
      )
      .finally(() => {
        if (run !== this.#run) return;
        this.#binding = false;
        // The account or the backend changed while the bind ran: bind for what is current now.
        if (this.#inputs !== inputs) this.#reconcile();
      });
  }

  #command(cmd: string, args: Record<string, unknown>): Promise<DeviceLinkStatus> {
    return invoke(cmd, args, deviceLinkStatusSchema);
  }

  async #act(cmd: string, args: Record<string, unknown> = {}): Promise<void> {
    this.#setStatus(await this.#command(cmd, args));
  }

  setEnabled = (enabled: boolean): Promise<void> => this.#act('device_link_set_enabled', { enabled });
  rename = (name: string): Promise<void> => this.#act('device_link_rename_device', { name });
  refreshCapabilities = (): Promise<void> => this.#act('device_link_refresh_capabilities');

  /** Binds the link afresh: the next status makes the binding run even for the same account. */
  reconnect = async (): Promise<void> => {
    this.#boundKey = null;
    await this.#act('device_link_set_enabled', { enabled: true });
    this.#reconcile();
  };
}
