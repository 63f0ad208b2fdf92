import { Navigate } from '@tanstack/react-router';
import type { ReactNode } from 'react';
import { LoadingScreen } from '../components/LoadingScreen';
import { useAuth } from '../features/auth/AuthProvider';
import { type GuardOutcome, publicOnlyGuard, signedInGuard } from './guards';

function Outcome({ outcome, children }: { outcome: GuardOutcome; children: ReactNode }) {
  if ('redirect' in outcome) return <Navigate to={outcome.redirect} replace />;
  if (outcome.show === 'loading') return <LoadingScreen />;
  return <>{children}</>;
}

export function SignedInOnly({ children }: { children: ReactNode }) {
  return <Outcome outcome={signedInGuard(useAuth())}>{children}</Outcome>;
}

export function PublicOnly({ children }: { children: ReactNode }) {
  return <Outcome outcome={publicOnlyGuard(useAuth())}>{children}</Outcome>;
}
