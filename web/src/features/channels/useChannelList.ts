import { useQuery } from '@tanstack/react-query';
import { useChannel } from './ChannelProvider';
import { channelListQuery } from './channelQueries';

/** Every channel the download server publishes, kept fresh while the builds screen shows. */
export function useChannelList() {
  const { ready, downloadBaseUrl } = useChannel();
  return useQuery(channelListQuery(downloadBaseUrl, ready));
}
