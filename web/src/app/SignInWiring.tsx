import type { ReactNode } from 'react';
import { AuthProvider } from '../features/auth/AuthProvider';
import { useChannel } from '../features/channels/ChannelProvider';
import { useEnvironment } from '../features/environments/EnvironmentProvider';

/**
 * One sign-in store per backend and app line: each backend keeps its own session, and the line decides
 * where a browser sign-in comes back to. A new key drops every store below and builds them afresh.
 */
export function SignInWiring({ children }: { children: ReactNode }) {
  const { scope } = useEnvironment();
  const { line } = useChannel();
  const redirectUri = `${line.scheme}://auth/callback`;
  return (
    <AuthProvider key={`${scope}\n${line.line}\n${redirectUri}`} line={line}>
      {children}
    </AuthProvider>
  );
}
