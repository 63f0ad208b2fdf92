import { Link, useMatch, useNavigate, useRouter } from '@tanstack/react-router';
import { useCallback, useEffect, useState } from 'react';
import { Button } from '../../components/Button';
import { RestClientError } from '../../lib/restClient';
import { useAuth } from './AuthProvider';
import { AuthScreenFrame, ErrorLine } from './AuthScreenFrame';
import { OtpCodeInput } from './OtpCodeInput';
import './otpNavigation';
import { NO_TIMING, type OtpTiming, describeExpiry, mergeOtpTiming, resendWaitSeconds } from './otpTiming';
import { otpRequestResultSchema } from './schemas';

const CODE_LENGTH = 6;

/** The current time, read again every second while `ticking`; nothing ticks otherwise. */
function useNow(ticking: boolean, timing: OtpTiming): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    // The clock lives outside React: a new timing is measured against the time it arrived, not a stale tick.
    // eslint-disable-next-line react-hooks/set-state-in-effect -- reading that clock is what this effect is for
    setNow(Date.now());
    if (!ticking) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [ticking, timing]);
  return now;
}

/** The "/login/otp" route: the address comes from the e-mail screen, or from the query after a reload. */
export function OtpScreen() {
  const router = useRouter();
  const queried = useMatch({ from: '/login/otp', shouldThrow: false })?.search.email;
  // Read once on arrival: while leaving, the location already names the next route, and this screen
  // must not mistake that for an arrival without an address.
  const [arrival] = useState(() => {
    const { state } = router.state.location;
    return { email: state.otp?.email ?? queried ?? '', timing: state.otp?.timing ?? NO_TIMING };
  });
  if (!arrival.email) return <BackToLogin />;
  return <CodeForm email={arrival.email} initialTiming={arrival.timing} />;
}

function BackToLogin() {
  const navigate = useNavigate();
  useEffect(() => {
    void navigate({ to: '/login', replace: true });
  }, [navigate]);
  return null;
}

function CodeForm({ email, initialTiming }: { email: string; initialTiming: OtpTiming }) {
  const auth = useAuth();
  const navigate = useNavigate();
  const [code, setCode] = useState('');
  const [timing, setTiming] = useState(initialTiming);
  const [localError, setLocalError] = useState<string | null>(null);
  const now = useNow(timing.expiresAt !== null || timing.nextResendTime !== null, timing);

  const expiry = describeExpiry(timing.expiresAt, now);
  const wait = resendWaitSeconds(timing.nextResendTime, now);
  const error = localError ?? auth.error;
  const { verifyEmailOtp, clearError, requestEmailOtp } = auth;

  const verify = useCallback(
    async (value: string) => {
      if (value.length < CODE_LENGTH) {
        setLocalError('Enter the 6-digit code from your email');
        return;
      }
      setLocalError(null);
      clearError();
      try {
        await verifyEmailOtp(email, value);
        await navigate({ to: '/workspaces', replace: true });
      } catch {
        // The store shows the failure in the error line.
      }
    },
    [email, verifyEmailOtp, clearError, navigate],
  );

  const resend = async () => {
    setLocalError(null);
    clearError();
    setCode('');
    try {
      const answer = await requestEmailOtp(email);
      setTiming((current) => mergeOtpTiming(current, answer));
    } catch (failure) {
      // A refused request (too soon, too many) still says when the next one may be made.
      if (failure instanceof RestClientError) {
        const refused = otpRequestResultSchema.safeParse(failure.body);
        if (refused.success) setTiming((current) => mergeOtpTiming(current, refused.data));
      }
    }
  };

  return (
    <AuthScreenFrame testId="otp-screen">
      <Link
        to="/login"
        onClick={() => clearError()}
        data-testid="otp-back"
        className="text-sm text-muted-foreground hover:text-foreground"
      >
        ← Back
      </Link>
      <h1 className="mt-4 text-2xl font-semibold text-foreground">Enter verification code</h1>
      <p className="mt-1 text-sm text-muted-foreground">
        Sent to{' '}
        <span data-testid="otp-email" className="text-foreground">
          {email}
        </span>
      </p>
      <div className="mt-6 space-y-3">
        <OtpCodeInput
          autoFocus
          length={CODE_LENGTH}
          value={code}
          onChange={setCode}
          onComplete={(value) => void verify(value)}
          disabled={auth.isLoading || expiry.expired}
          invalid={error !== null}
        />
        <p
          data-testid="otp-expiry"
          className={`text-center text-xs ${expiry.expired ? 'text-destructive' : 'text-muted-foreground'}`}
        >
          {expiry.text}
        </p>
        <ErrorLine text={error} testId="otp-error" />
        <CodeActions
          expired={expiry.expired}
          wait={wait}
          busy={auth.isLoading}
          complete={code.length >= CODE_LENGTH}
          onVerify={() => void verify(code)}
          onResend={() => void resend()}
        />
      </div>
    </AuthScreenFrame>
  );
}

/** Verify while the code is fresh, with a new code on offer; once it expired, only a new code, when allowed. */
function CodeActions({
  expired,
  wait,
  busy,
  complete,
  onVerify,
  onResend,
}: {
  expired: boolean;
  wait: number;
  busy: boolean;
  complete: boolean;
  onVerify: () => void;
  onResend: () => void;
}) {
  return (
    <>
      {expired ? (
        <Button size="lg" className="w-full" disabled={wait > 0} busy={busy} onClick={onResend} data-testid="otp-main">
          {wait > 0 ? `Resend code in ${wait}s` : 'Resend code'}
        </Button>
      ) : (
        <Button size="lg" className="w-full" disabled={!complete} busy={busy} onClick={onVerify} data-testid="otp-main">
          Verify
        </Button>
      )}
      {!expired && (
        <Button
          variant="link"
          size="sm"
          className="w-full"
          disabled={busy || wait > 0}
          onClick={onResend}
          data-testid="otp-resend"
        >
          {wait > 0 ? `Send a new code in ${wait}s` : 'Send a new code'}
        </Button>
      )}
    </>
  );
}
