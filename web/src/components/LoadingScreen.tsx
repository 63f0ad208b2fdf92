import { Spinner } from './Spinner';

export function LoadingScreen({ text = 'Restoring your session…' }: { text?: string }) {
  return (
    <div
      data-testid="loading-screen"
      role="status"
      className="flex h-full min-h-0 flex-1 flex-col items-center justify-center gap-3 bg-page"
    >
      <Spinner className="h-6 w-6 text-accent" />
      <p className="text-sm text-muted-foreground">{text}</p>
    </div>
  );
}
