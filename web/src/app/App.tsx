import { QueryClientProvider } from '@tanstack/react-query';
import { LoadingScreen } from '../components/LoadingScreen';
import { ChannelProvider } from '../features/channels/ChannelProvider';
import { UpdateChecker } from '../features/channels/UpdateChecker';
import { usePreviewLinks } from '../features/channels/usePreviewLinks';
import { DeviceLinkProvider } from '../features/deviceLink/DeviceLinkProvider';
import { EnvironmentProvider, useEnvironment } from '../features/environments/EnvironmentProvider';
import { EnvironmentSheet } from '../features/environments/EnvironmentSheet';
import { TerminalScopeProvider } from '../features/terminals/TerminalScopeProvider';
import { queryClient } from '../lib/queryClient';
import { useQuitKeys } from '../lib/quitKeys';
import { AppRouter } from './AppRouter';
import { SignInWiring } from './SignInWiring';

/** The composition root: stores that outlive a backend switch sit above the sign-in wiring. */
export function App() {
  useQuitKeys();
  return (
    <QueryClientProvider client={queryClient}>
      <EnvironmentProvider>
        <ShellBody />
      </EnvironmentProvider>
    </QueryClientProvider>
  );
}

function ShellBody() {
  usePreviewLinks();
  const { ready } = useEnvironment();
  // Every store below needs the backend, so nothing starts before the stored choice has been read.
  if (!ready) return <LoadingScreen text="Loading settings…" />;
  return (
    <ChannelProvider>
      <SignInWiring>
        <TerminalScopeProvider>
          <DeviceLinkProvider>
            <AppRouter />
            <EnvironmentSheet />
          </DeviceLinkProvider>
        </TerminalScopeProvider>
      </SignInWiring>
      {/* Outside the sign-in and terminal gates, which draw everything below them afresh whenever the
          account or the backend changes: each new checker would check again, and a check keeps the
          desktop waiting on the download server for as long as that server takes. */}
      <UpdateChecker />
    </ChannelProvider>
  );
}
