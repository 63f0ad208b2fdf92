import { Link, useNavigate, useRouter, useSearch } from '@tanstack/react-router';
import { useEffect, useState } from 'react';
import { errorText } from '../../lib/ipc';
import { openUrl } from '../../lib/plugins/opener';
import { useEnvironment } from '../environments/EnvironmentProvider';
import { useChannel } from './ChannelProvider';
import { ChannelOffer } from './ChannelOffer';
import { ChannelList } from './ChannelList';
import { AboutSection, ChannelToolbar, PreviewHeader, StableLineNote } from './PreviewSections';
import { diagnosticsLine, listedPointers } from './channels';
import { useChannelList } from './useChannelList';
import { useChannelSwitch } from './useChannelSwitch';

/** The builds screen: what runs, what is published, and which channel to follow. */
export function PreviewScreen() {
  const channels = useChannel();
  const environment = useEnvironment();
  const list = useChannelList();
  const router = useRouter();
  const navigate = useNavigate();
  const offeredName = useSearch({ from: '/preview' }).channel ?? null;
  const [notice, setNotice] = useState<string | null>(null);
  const { switching, alsoSwitchBackend, setAlsoSwitchBackend, switchTo } = useChannelSwitch(setNotice);
  const [copied, setCopied] = useState(false);
  const [query, setQuery] = useState('');

  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(timer);
  }, [copied]);

  const beta = channels.line.line === 'beta';
  const pointers = list.data ?? [];
  const stable = pointers.find((pointer) => pointer.channel === 'stable');
  const offered = pointers.find((pointer) => pointer.channel === offeredName && pointer.channel !== channels.channel);

  const open = (url: string) => {
    setNotice(null);
    openUrl(url).catch((error: unknown) => setNotice(errorText(error)));
  };

  const copyDiagnostics = async () => {
    const line = diagnosticsLine({
      productName: channels.productName,
      runningVersion: channels.runningVersion,
      line: channels.line.line,
      channel: channels.channel,
      headSha: channels.headSha,
      environmentLabel: environment.label,
      downloadBaseUrl: channels.downloadBaseUrl,
    });
    try {
      await navigator.clipboard.writeText(line);
      setCopied(true);
    } catch (error) {
      setNotice(errorText(error));
    }
  };

  return (
    <main data-testid="preview-screen" className="flex flex-1 flex-col overflow-y-auto bg-page">
      <div className="mx-auto flex w-full max-w-3xl flex-col gap-4 p-6">
        <PreviewHeader
          title={beta ? 'Builds & channels' : `About ${channels.productName}`}
          copied={copied}
          onBack={() => router.history.back()}
          onCopy={() => void copyDiagnostics()}
          onOpenDownloads={() => open(channels.downloadBaseUrl)}
        />

        <AboutSection channels={channels} environmentLabel={environment.label} stable={stable} />

        {beta ? (
          <>
            {offered && (
              <ChannelOffer
                pointer={offered}
                alsoSwitchBackend={alsoSwitchBackend}
                onAlsoSwitchBackend={setAlsoSwitchBackend}
                busy={switching === offered.channel}
                onSwitch={() => void switchTo(offered)}
                onDecline={() => void navigate({ to: '/preview', search: {}, replace: true })}
              />
            )}
            <ChannelToolbar
              query={query}
              onQuery={setQuery}
              showBackToBeta={!channels.isDefault}
              onBackToBeta={() => void channels.backToDefault().catch((error: unknown) => setNotice(errorText(error)))}
              refreshing={list.isFetching}
              onRefresh={() => void list.refetch()}
            />
            <ChannelList
              failure={list.isError ? errorText(list.error) : null}
              loading={list.isPending}
              pointers={listedPointers(pointers, query)}
              following={channels.channel}
              offered={offeredName}
              switching={switching}
              onSwitch={(pointer) => void switchTo(pointer)}
            />
          </>
        ) : (
          <StableLineNote onGetBeta={() => open(`${channels.downloadBaseUrl}/download/beta`)} />
        )}

        {notice && (
          <p data-testid="preview-notice" role="alert" className="text-sm text-destructive">
            {notice}
          </p>
        )}
        {beta && (
          <p className="text-sm text-muted-foreground">
            Need the sign-in screen?{' '}
            <Link to="/" data-testid="preview-home" className="text-accent hover:underline">
              Go home
            </Link>
            .
          </p>
        )}
      </div>
    </main>
  );
}
