import { lazy, Suspense } from 'react';
import { Spinner } from '../../../components/Spinner';

// The terminal emulator is large and only this page needs it, so it loads when the page is first opened.
const ActiveTerminalScreen = lazy(() =>
  import('./ActiveTerminalScreen').then((module) => ({ default: module.ActiveTerminalScreen })),
);

export function LazyActiveTerminalScreen(props: { workspaceId: string; terminalId: string }) {
  return (
    <Suspense
      fallback={
        <div role="status" className="flex flex-1 items-center justify-center bg-page">
          <Spinner className="h-6 w-6 text-accent" />
        </div>
      }
    >
      <ActiveTerminalScreen {...props} />
    </Suspense>
  );
}
