import { Link, useNavigate, useRouter, useSearch } from '@tanstack/react-router';
import { ArrowLeft } from 'lucide-react';
import { useEffect, useState } from 'react';
import { Button } from '../../components/Button';
import { TextInput } from '../../components/TextInput';
import { errorText } from '../../lib/ipc';
import { openUrl } from '../../lib/plugins/opener';
import { useEnvironment } from '../environments/EnvironmentProvider';
import { runWithTerminalTransition } from '../terminals/terminalTransition';
import { useChannel } from './ChannelProvider';
import { ChannelOffer } from './ChannelOffer';
import { ChannelRow } from './ChannelRow';
import { type ChannelPointer, diagnosticsLine, listedPointers, shortSha } from './channels';
import { useChannelList } from './useChannelList';

/** The builds screen: what runs, what is published, and which channel to follow. */
export function PreviewScreen() {
  const channels = useChannel();
  const environment = useEnvironment();
  const list = useChannelList();
  const router = useRouter();
  const navigate = useNavigate();
  const offeredName = useSearch({ from: '/preview' }).channel ?? null;
  const [notice, setNotice] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [query, setQuery] = useState('');
  const [alsoSwitchBackend, setAlsoSwitchBackend] = useState(true);
  const [switching, setSwitching] = useState<string | null>(null);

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

  const switchTo = async (pointer: ChannelPointer) => {
    setNotice(null);
    setSwitching(pointer.channel);
    try {
      const recommended = pointer.recommendedEnvironment;
      if (recommended && alsoSwitchBackend && recommended !== environment.selection.preset) {
        const ran = await runWithTerminalTransition('switch environments', async () => {
          await channels.switchChannel(pointer.channel);
          if (recommended === 'test') await environment.setSelection({ preset: 'test' });
        });
        if (!ran) return;
      } else {
        await channels.switchChannel(pointer.channel);
      }
      // The sign-in screen forwards a signed-in user to the workspaces.
      await navigate({ to: '/login', replace: true });
    } catch (error) {
      setNotice(errorText(error));
    } finally {
      setSwitching(null);
    }
  };

  return (
    <main data-testid="preview-screen" className="flex flex-1 flex-col overflow-y-auto bg-page">
      <div className="mx-auto flex w-full max-w-3xl flex-col gap-4 p-6">
        <header className="flex flex-wrap items-center gap-3">
          <button
            type="button"
            data-testid="preview-back"
            onClick={() => router.history.back()}
            className="inline-flex items-center gap-2 text-sm text-muted-foreground hover:text-foreground"
          >
            <ArrowLeft aria-hidden="true" className="h-4 w-4" />
            Back
          </button>
          <h1 data-testid="preview-title" className="flex-1 text-xl font-semibold">
            {beta ? 'Builds & channels' : `About ${channels.productName}`}
          </h1>
          <Button data-testid="preview-copy" size="sm" variant="secondary" onClick={() => void copyDiagnostics()}>
            {copied ? 'Copied' : 'Copy diagnostics'}
          </Button>
          <Button
            data-testid="preview-download-page"
            size="sm"
            variant="secondary"
            onClick={() => open(channels.downloadBaseUrl)}
          >
            Open download page
          </Button>
        </header>

        <section data-testid="preview-about" className="rounded-xl border border-border bg-card p-4">
          <p className="font-semibold">
            <span data-testid="app-identity-product">{channels.productName}</span>{' '}
            <code data-testid="preview-version">{channels.runningVersion}</code>
          </p>
          <p data-testid="preview-facts" className="mt-1 text-sm text-muted-foreground">
            line {channels.line.line} · channel {channels.channel} · commit {channels.headSha ?? 'unknown'} ·
            environment {environment.label}
          </p>
          {stable && (
            <p data-testid="preview-stable" className="mt-1 text-sm text-muted-foreground">
              Stable is on {stable.version} ({shortSha(stable.headSha)}).
            </p>
          )}
        </section>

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
            <div className="flex items-center gap-2">
              <TextInput
                data-testid="preview-search"
                className="flex-1"
                placeholder="Search PRs, branches, versions…"
                value={query}
                onChange={(event) => setQuery(event.target.value)}
              />
              {!channels.isDefault && (
                <Button
                  data-testid="preview-back-to-beta"
                  size="sm"
                  variant="secondary"
                  onClick={() => void channels.backToDefault().catch((error: unknown) => setNotice(errorText(error)))}
                >
                  Back to beta
                </Button>
              )}
              <Button
                data-testid="preview-refresh"
                size="sm"
                variant="secondary"
                disabled={list.isFetching}
                onClick={() => void list.refetch()}
              >
                Refresh
              </Button>
            </div>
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
          <section data-testid="preview-stable-line" className="flex flex-col gap-2 text-sm">
            <p>
              Zentravo follows the stable channel and updates itself when a release is activated in the deploy admin.
            </p>
            <p>
              To try what is on <code>main</code> or a PR build, install Zentravo Beta next to this app.
            </p>
            <div>
              <Button
                data-testid="preview-get-beta"
                size="sm"
                onClick={() => open(`${channels.downloadBaseUrl}/download/beta`)}
              >
                Get Zentravo Beta
              </Button>
            </div>
          </section>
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

interface ChannelListProps {
  failure: string | null;
  loading: boolean;
  pointers: ChannelPointer[];
  following: string;
  offered: string | null;
  switching: string | null;
  onSwitch: (pointer: ChannelPointer) => void;
}

function ChannelList({ failure, loading, pointers, following, offered, switching, onSwitch }: ChannelListProps) {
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
