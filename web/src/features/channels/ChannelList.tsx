import { ChannelRow } from './ChannelRow';
import type { ChannelPointer } from './channels';

interface ChannelListProps {
  failure: string | null;
  loading: boolean;
  pointers: ChannelPointer[];
  following: string;
  offered: string | null;
  switching: string | null;
  onSwitch: (pointer: ChannelPointer) => void;
}

/** The published channels, or why there are none to show. */
export function ChannelList({ failure, loading, pointers, following, offered, switching, onSwitch }: ChannelListProps) {
  if (failure !== null) {
    return (
      <div data-testid="channel-list-error" className="rounded-xl border border-destructive p-4 text-sm">
        <p className="font-semibold">Couldn't reach the release worker</p>
        <p className="mt-1 text-muted-foreground">{failure}</p>
      </div>
    );
  }
  if (loading) {
    return (
      <ul data-testid="channel-list-loading" className="flex flex-col gap-2" aria-busy="true">
        {[0, 1, 2].map((row) => (
          <li key={row} className="h-20 animate-pulse rounded-xl bg-element" />
        ))}
      </ul>
    );
  }
  if (pointers.length === 0) {
    return (
      <p data-testid="channel-list-empty" className="text-sm text-muted-foreground">
        No channels match.
      </p>
    );
  }
  return (
    <ul data-testid="channel-list" className="flex flex-col gap-2">
      {pointers.map((pointer) => (
        <ChannelRow
          key={pointer.channel}
          pointer={pointer}
          following={pointer.channel === following}
          offered={pointer.channel === offered && pointer.channel !== following}
          busy={switching === pointer.channel}
          onSwitch={() => onSwitch(pointer)}
        />
      ))}
    </ul>
  );
}
