import { Link } from '@tanstack/react-router';
import { useEffect } from 'react';
import { Button } from '../../components/Button';
import { useChannel } from './ChannelProvider';

/** A beta app following a channel other than beta shows the banner; the update notice moves up for it. */
function useBannerShown(): boolean {
  const { ready, line, isDefault } = useChannel();
  return ready && line.line === 'beta' && !isDefault;
}

/** Says which preview channel the app follows, with the way back to beta. */
export function ChannelBanner() {
  const shown = useBannerShown();
  const { channel, runningVersion, backToDefault } = useChannel();

  useEffect(() => {
    if (!shown) return;
    document.body.dataset.channelBanner = '1';
    return () => {
      delete document.body.dataset.channelBanner;
    };
  }, [shown]);

  if (!shown) return null;
  return (
    <footer
      data-testid="channel-banner"
      className="flex items-center gap-2 border-t border-preview/40 bg-preview/10 px-4 py-2 text-xs text-preview-foreground"
    >
      <span className="font-semibold">Preview</span>
      <span aria-hidden="true">·</span>
      <span data-testid="channel-banner-channel" className="font-mono">
        {channel}
      </span>
      <span aria-hidden="true">·</span>
      <span data-testid="channel-banner-version">{runningVersion}</span>
      <span className="ml-auto flex items-center gap-2">
        <Link to="/preview" data-testid="channel-banner-builds" className="text-accent hover:underline">
          Builds &amp; channels
        </Link>
        <Button
          data-testid="channel-banner-back"
          size="sm"
          variant="secondary"
          onClick={() =>
            void backToDefault().catch((error: unknown) => console.error('[channels] back to beta failed', error))
          }
        >
          Back to beta
        </Button>
      </span>
    </footer>
  );
}
