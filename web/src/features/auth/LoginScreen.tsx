import { Link, useNavigate } from '@tanstack/react-router';
import { type FormEvent, useState } from 'react';
import { Button } from '../../components/Button';
import { TextInput } from '../../components/TextInput';
import { isDesktop } from '../../lib/ipc';
import { type ChannelState, useChannel } from '../channels/ChannelProvider';
import { useEnvironment } from '../environments/EnvironmentProvider';
import { useAuth } from './AuthProvider';
import { AuthScreenFrame, ErrorLine } from './AuthScreenFrame';
import './otpNavigation';
import { NO_TIMING, mergeOtpTiming } from './otpTiming';

export function looksLikeEmail(text: string): boolean {
  const trimmed = text.trim();
  return trimmed.includes('@') && trimmed.includes('.');
}

/** The way to the builds screen, naming the preview build when one is followed. */
export function previewLinkText(channels: ChannelState): string {
  if (channels.line.line !== 'beta') return `About ${channels.productName}`;
  if (channels.ready && !channels.isDefault) return `Preview · ${channels.channel} · ${channels.runningVersion ?? ''}`;
  return 'Builds & channels';
}

/** The "/login" route: asks for an e-mail address, or hands the sign-in to the system browser. */
export function LoginScreen() {
  const auth = useAuth();
  const navigate = useNavigate();
  const channels = useChannel();
  const { apiBaseUrl } = useEnvironment();
  const [email, setEmail] = useState('');
  const [localError, setLocalError] = useState<string | null>(null);
  const desktop = isDesktop();

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    const address = email.trim();
    if (!looksLikeEmail(address)) {
      setLocalError('Enter a valid email address');
      return;
    }
    setLocalError(null);
    auth.clearError();
    try {
      const answer = await auth.requestEmailOtp(address);
      await navigate({
        to: '/login/otp',
        search: { email: address },
        state: { otp: { email: address, timing: mergeOtpTiming(NO_TIMING, answer) } },
      });
    } catch {
      // The store shows the failure in the error line.
    }
  };

  const google = () => {
    setLocalError(null);
    auth.clearError();
    void auth.signInWithGoogle();
  };

  return (
    <AuthScreenFrame testId="login-screen">
      {auth.restoreUnreachable && (
        <RestoreUnreachable apiBaseUrl={apiBaseUrl} onRetry={() => void auth.retryRestore()} />
      )}
      <h1 className="text-2xl font-semibold text-foreground">Turn your chats into apps</h1>
      <p className="mt-1 text-sm text-muted-foreground">Sign in to Zentravo with your email.</p>
      <form onSubmit={(event) => void submit(event)} className="mt-6 space-y-3">
        <TextInput
          autoFocus
          type="email"
          aria-label="Email address"
          placeholder="you@example.com"
          data-testid="login-email"
          value={email}
          disabled={auth.isLoading}
          onChange={(event) => setEmail(event.target.value)}
        />
        <Button
          type="submit"
          size="lg"
          className="w-full"
          busy={auth.isLoading}
          disabled={!looksLikeEmail(email)}
          data-testid="login-continue-email"
        >
          Continue with email
        </Button>
        <ErrorLine text={localError ?? auth.error} testId="login-error" />
      </form>
      <div className="my-6 flex items-center gap-3 text-xs text-muted-foreground">
        <span className="h-px flex-1 bg-border" />
        OR
        <span className="h-px flex-1 bg-border" />
      </div>
      <GoogleSignIn
        waiting={auth.isGoogleSigningIn}
        disabled={!desktop || auth.isLoading}
        desktop={desktop}
        onStart={google}
        onCancel={auth.cancelGoogleSignIn}
      />
      <p className="mt-6 text-center text-xs text-muted-foreground">
        By continuing you agree to the Zentravo terms and privacy policy.
      </p>
      <p className="mt-2 text-center text-xs">
        <Link to="/preview" data-testid="login-preview-link" className="text-accent hover:underline">
          {previewLinkText(channels)}
        </Link>
      </p>
    </AuthScreenFrame>
  );
}

/**
 * The stored session is still on disk; without this the screen would look as if the person had been signed
 * out, and nothing would say that the backend is simply not answering.
 */
function RestoreUnreachable({ apiBaseUrl, onRetry }: { apiBaseUrl: string; onRetry: () => void }) {
  return (
    <div
      role="status"
      data-testid="login-restore-unreachable"
      className="mb-6 flex items-center gap-3 rounded-lg border border-warning/40 bg-warning/10 px-3 py-2 text-sm text-foreground"
    >
      <p className="min-w-0 flex-1 break-words">Couldn't reach {apiBaseUrl}. You're still signed in there.</p>
      <Button variant="secondary" size="sm" onClick={onRetry} data-testid="login-restore-retry">
        Try again
      </Button>
    </div>
  );
}

/** Google sign-in runs in the system browser: a button to start it, then a note while it is under way. */
function GoogleSignIn({
  waiting,
  disabled,
  desktop,
  onStart,
  onCancel,
}: {
  waiting: boolean;
  disabled: boolean;
  desktop: boolean;
  onStart: () => void;
  onCancel: () => void;
}) {
  if (waiting) {
    return (
      <div data-testid="login-google-waiting" className="space-y-2 rounded-lg border border-border p-4 text-sm">
        <p className="text-foreground">Finish signing in with Google in your browser.</p>
        <p className="text-muted-foreground">This screen updates on its own once you're done.</p>
        <Button variant="secondary" size="sm" onClick={onCancel} data-testid="login-google-cancel">
          Cancel
        </Button>
      </div>
    );
  }
  return (
    <Button
      variant="secondary"
      size="lg"
      className="w-full"
      disabled={disabled}
      title={desktop ? undefined : 'Google sign-in is available in the desktop app, not in the browser preview.'}
      onClick={onStart}
      data-testid="login-continue-google"
    >
      Continue with Google
    </Button>
  );
}
