import type { LucideIcon } from 'lucide-react';
import { Button } from '../../../components/Button';

/** A view the desktop does not show yet: what it is, and a way to it on the web. */
export function ViewPlaceholder({
  icon: Icon,
  title,
  text,
  openOnWeb,
}: {
  icon: LucideIcon;
  title: string;
  text: string;
  openOnWeb: () => void;
}) {
  return (
    <div
      data-testid="workspace-placeholder"
      className="flex flex-1 flex-col items-center justify-center gap-3 px-6 text-center"
    >
      <Icon className="h-10 w-10 text-muted-foreground" aria-hidden />
      <h2 data-testid="workspace-placeholder-title" className="text-xl font-semibold">
        {title}
      </h2>
      <p data-testid="workspace-placeholder-text" className="max-w-md text-sm text-muted-foreground">
        {text}
      </p>
      <Button variant="gradient" size="md" onClick={openOnWeb}>
        Open on web
      </Button>
    </div>
  );
}
