import { CircleHelp, Rocket, Share2, UserPlus } from 'lucide-react';
import { Avatar } from './Avatar';

const COMING = 'Coming to desktop';
const BUTTON =
  'inline-flex h-8 items-center gap-1.5 rounded-lg border border-border px-3 text-xs hover:bg-secondary-hover disabled:opacity-50';

interface TopBarProps {
  variant: 'full' | 'minimal';
  userName: string;
  avatarUrl: string | null;
  /** Opens the current view's page on the web. */
  openOnWeb: () => void;
}

export function WorkspaceTopBar({ variant, userName, avatarUrl, openOnWeb }: TopBarProps) {
  const help = (
    <button type="button" onClick={openOnWeb} className={BUTTON} data-testid="workspace-help">
      <CircleHelp className="h-4 w-4" aria-hidden />
      How to use
    </button>
  );
  if (variant === 'minimal') {
    return (
      <header
        data-testid="workspace-top-bar"
        data-variant="minimal"
        className="flex h-12 shrink-0 items-center justify-end px-4"
      >
        {help}
      </header>
    );
  }
  return (
    <header
      data-testid="workspace-top-bar"
      data-variant="full"
      className="flex h-12 shrink-0 items-center justify-end gap-2 border-b border-border px-4"
    >
      <span className="relative" title="Online in this Jam">
        <Avatar name={userName} imageUrl={avatarUrl} className="h-7 w-7" />
        <span aria-label="Online" className="absolute bottom-0 right-0 h-2 w-2 rounded-full bg-success" />
      </span>
      <button
        type="button"
        aria-label="Invite collaborators"
        title={`Invite collaborators · ${COMING}`}
        onClick={openOnWeb}
        className={BUTTON}
      >
        <UserPlus className="h-4 w-4" aria-hidden />
        Invite
      </button>
      <button type="button" aria-label="Share" title={`Share · ${COMING}`} onClick={openOnWeb} className={BUTTON}>
        <Share2 className="h-4 w-4" aria-hidden />
      </button>
      <button type="button" disabled title="Publish will be available after v1.0 is created" className={BUTTON}>
        <Rocket className="h-4 w-4" aria-hidden />
        Publish Product
      </button>
      {help}
    </header>
  );
}
