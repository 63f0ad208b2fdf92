import { useQuery } from '@tanstack/react-query';
import { useChannel } from './ChannelProvider';
import { fetchChannelList } from './downloadServer';

/** Every channel the download server publishes, kept fresh while the builds screen shows. */
export function useChannelList() {
  const { ready, downloadBaseUrl } = useChannel();
  return useQuery({
    queryKey: ['desktop-channels', downloadBaseUrl],
    queryFn: () => fetchChannelList(downloadBaseUrl),
    enabled: ready,
    staleTime: 30_000,
    refetchInterval: 60_000,
    refetchOnWindowFocus: true,
    retry: 1,
  });
}
