import { Button } from '../../components/Button';
import { type ChannelPointer, describeAge, platformLabels, shortSha } from './channels';

export interface ChannelRowProps {
  pointer: ChannelPointer;
  following: boolean;
  offered: boolean;
  busy: boolean;
  onSwitch: () => void;
}

function frame(following: boolean, offered: boolean): string {
  if (offered) return 'border-preview/60 bg-preview/5';
  if (following) return 'border-accent/60 bg-accent/5';
  return 'border-border';
}

/** One published channel, with its build's facts and the way to follow it. */
export function ChannelRow({ pointer, following, offered, busy, onSwitch }: ChannelRowProps) {
  const platforms = platformLabels(pointer);
  const details = [
    <code key="version">{pointer.version}</code>,
    pointer.branch,
    shortSha(pointer.headSha),
    `built ${describeAge(pointer.builtAt)}`,
    platforms.length > 0 ? platforms.join(', ') : null,
    pointer.recommendedEnvironment ? `backend ${pointer.recommendedEnvironment}` : null,
  ].filter((part) => part !== null && part !== '');
  return (
    <li
      data-testid={`channel-row-${pointer.channel}`}
      className={`flex items-start gap-4 rounded-xl border p-4 ${frame(following, offered)}`}
    >
      <div className="min-w-0 flex-1">
        <div className="flex flex-wrap items-center gap-2">
          <h3 className="font-semibold">{pointer.prNumber !== null ? `PR #${pointer.prNumber}` : pointer.channel}</h3>
          <code className="text-xs text-muted-foreground">{pointer.channel}</code>
          {following && (
            <span className="rounded-full bg-accent/20 px-2 text-xs text-accent" data-testid="channel-current">
              current
            </span>
          )}
          {!pointer.notarized && (
            <span className="rounded-full bg-warning/20 px-2 text-xs text-warning">not notarized</span>
          )}
        </div>
        {pointer.title && <p className="mt-1 text-sm">{pointer.title}</p>}
        <p data-testid="channel-row-details" className="mt-1 text-xs text-muted-foreground">
          {details.map((part, index) => (
            <span key={index}>
              {index > 0 && ' · '}
              {part}
            </span>
          ))}
        </p>
      </div>
      {following ? (
        <span className="text-sm text-accent">Following</span>
      ) : (
        <Button
          data-testid={`channel-switch-${pointer.channel}`}
          size="sm"
          variant={offered ? 'primary' : 'secondary'}
          busy={busy}
          onClick={onSwitch}
        >
          Switch
        </Button>
      )}
    </li>
  );
}
