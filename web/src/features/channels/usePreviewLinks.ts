import { useEffect } from 'react';
import { createDeepLinkSource } from '../../lib/deepLinks';
import { parseAppLink } from '../environments/appLink';

const links = createDeepLinkSource();

function openPreview(url: string | null): void {
  const link = url === null ? null : parseAppLink(url);
  if (link?.kind !== 'preview') return;
  // The router keeps its route in the fragment and follows changes to it, so this hook needs no router.
  window.location.hash = `#/preview?channel=${encodeURIComponent(link.channel)}`;
}

/** Opens the builds screen for a "preview" link, whether the app was opened with it or it arrives later. */
export function usePreviewLinks(): void {
  useEffect(() => {
    let live = true;
    links.getInitialUrl().then(
      (url) => live && openPreview(url),
      (error: unknown) => console.error('[channels] reading the opening link failed', error),
    );
    const stop = links.subscribe(openPreview);
    return () => {
      live = false;
      stop();
    };
  }, []);
}
