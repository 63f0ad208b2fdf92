import { ArrowLeft } from 'lucide-react';
import { Button } from '../../components/Button';
import { TextInput } from '../../components/TextInput';
import type { ChannelState } from './ChannelProvider';
import { type ChannelPointer, shortSha } from './channels';

interface PreviewHeaderProps {
  title: string;
  copied: boolean;
  onBack: () => void;
  onCopy: () => void;
  onOpenDownloads: () => void;
}

export function PreviewHeader({ title, copied, onBack, onCopy, onOpenDownloads }: PreviewHeaderProps) {
  return (
    <header className="flex flex-wrap items-center gap-3">
      <button
        type="button"
        data-testid="preview-back"
        onClick={onBack}
        className="inline-flex items-center gap-2 text-sm text-muted-foreground hover:text-foreground"
      >
        <ArrowLeft aria-hidden="true" className="h-4 w-4" />
        Back
      </button>
      <h1 data-testid="preview-title" className="flex-1 text-xl font-semibold">
        {title}
      </h1>
      <Button data-testid="preview-copy" size="sm" variant="secondary" onClick={onCopy}>
        {copied ? 'Copied' : 'Copy diagnostics'}
      </Button>
      <Button data-testid="preview-download-page" size="sm" variant="secondary" onClick={onOpenDownloads}>
        Open download page
      </Button>
    </header>
  );
}

/** What runs here: product, version, line, channel, commit and backend, and where stable is. */
export function AboutSection({
  channels,
  environmentLabel,
  stable,
}: {
  channels: ChannelState;
  environmentLabel: string;
  stable: ChannelPointer | undefined;
}) {
  return (
    <section data-testid="preview-about" className="rounded-xl border border-border bg-card p-4">
      <p className="font-semibold">
        <span data-testid="app-identity-product">{channels.productName}</span>{' '}
        <code data-testid="preview-version">{channels.runningVersion}</code>
      </p>
      <p data-testid="preview-facts" className="mt-1 text-sm text-muted-foreground">
        line {channels.line.line} · channel {channels.channel} · commit {channels.headSha ?? 'unknown'} · environment{' '}
        {environmentLabel}
      </p>
      {stable && (
        <p data-testid="preview-stable" className="mt-1 text-sm text-muted-foreground">
          Stable is on {stable.version} ({shortSha(stable.headSha)}).
        </p>
      )}
    </section>
  );
}

/** On the stable line there are no channels to choose; the beta app is the way to try newer builds. */
export function StableLineNote({ onGetBeta }: { onGetBeta: () => void }) {
  return (
    <section data-testid="preview-stable-line" className="flex flex-col gap-2 text-sm">
      <p>Zentravo follows the stable channel and updates itself when a release is activated in the deploy admin.</p>
      <p>
        To try what is on <code>main</code> or a PR build, install Zentravo Beta next to this app.
      </p>
      <div>
        <Button data-testid="preview-get-beta" size="sm" onClick={onGetBeta}>
          Get Zentravo Beta
        </Button>
      </div>
    </section>
  );
}

interface ChannelToolbarProps {
  query: string;
  onQuery: (query: string) => void;
  showBackToBeta: boolean;
  onBackToBeta: () => void;
  refreshing: boolean;
  onRefresh: () => void;
}

/** The search over the published channels, the way back to beta and a fresh look at the list. */
export function ChannelToolbar({
  query,
  onQuery,
  showBackToBeta,
  onBackToBeta,
  refreshing,
  onRefresh,
}: ChannelToolbarProps) {
  return (
    <div className="flex items-center gap-2">
      <TextInput
        data-testid="preview-search"
        className="flex-1"
        placeholder="Search PRs, branches, versions…"
        value={query}
        onChange={(event) => onQuery(event.target.value)}
      />
      {showBackToBeta && (
        <Button data-testid="preview-back-to-beta" size="sm" variant="secondary" onClick={onBackToBeta}>
          Back to beta
        </Button>
      )}
      <Button data-testid="preview-refresh" size="sm" variant="secondary" disabled={refreshing} onClick={onRefresh}>
        Refresh
      </Button>
    </div>
  );
}
