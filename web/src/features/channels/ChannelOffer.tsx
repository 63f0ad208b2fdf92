import { Button } from '../../components/Button';
import { type ChannelPointer, shortSha } from './channels';

export interface ChannelOfferProps {
  pointer: ChannelPointer;
  alsoSwitchBackend: boolean;
  onAlsoSwitchBackend: (value: boolean) => void;
  busy: boolean;
  onSwitch: () => void;
  onDecline: () => void;
}

/** The channel a preview link pointed at, offered before the list. */
export function ChannelOffer(props: ChannelOfferProps) {
  const { pointer, alsoSwitchBackend, onAlsoSwitchBackend, busy, onSwitch, onDecline } = props;
  const summary = [pointer.title, pointer.version, shortSha(pointer.headSha)].filter(Boolean).join(' · ');
  return (
    <section data-testid="channel-offer" className="rounded-xl border border-preview/60 bg-preview/10 p-4">
      <h2 className="font-semibold">Switch to {pointer.channel}?</h2>
      <p className="mt-1 text-sm text-muted-foreground">
        {summary}. Zentravo Beta downloads this build and relaunches.
      </p>
      {pointer.recommendedEnvironment && (
        <label className="mt-3 flex items-center gap-2 text-sm">
          <input
            type="checkbox"
            data-testid="channel-offer-backend"
            checked={alsoSwitchBackend}
            onChange={(event) => onAlsoSwitchBackend(event.target.checked)}
          />
          Also switch backend to {pointer.recommendedEnvironment}
        </label>
      )}
      <div className="mt-3 flex gap-2">
        <Button data-testid="channel-offer-switch" size="sm" busy={busy} onClick={onSwitch}>
          Switch to {pointer.channel}
        </Button>
        <Button data-testid="channel-offer-decline" size="sm" variant="secondary" onClick={onDecline}>
          Not now
        </Button>
      </div>
    </section>
  );
}
