// The cache entries of the builds screen, one factory per query, as the workspace screens keep theirs.
import { queryOptions } from '@tanstack/react-query';
import { fetchChannelList } from './downloadServer';

/** Every channel the download server publishes, kept fresh while the builds screen shows. */
export function channelListQuery(downloadBaseUrl: string, enabled: boolean) {
  return queryOptions({
    queryKey: ['desktop-channels', downloadBaseUrl] as const,
    queryFn: () => fetchChannelList(downloadBaseUrl),
    enabled,
    staleTime: 30_000,
    refetchInterval: 60_000,
    refetchOnWindowFocus: true,
    retry: 1,
  });
}
