import type { ReactNode } from 'react';
import { EnvironmentPill } from '../environments/EnvironmentPill';

/** The frame both sign-in screens share: the product and the backend above a centred card. */
export function AuthScreenFrame({ testId, children }: { testId: string; children: ReactNode }) {
  return (
    <div data-testid={testId} className="flex min-h-0 flex-1 flex-col bg-page">
      <header className="flex h-14 shrink-0 items-center justify-between px-6">
        <span className="font-semibold text-foreground">Zentravo</span>
        <EnvironmentPill />
      </header>
      <main className="flex flex-1 items-center justify-center overflow-y-auto p-6">
        <section className="w-full max-w-sm rounded-2xl border border-border bg-card p-8 shadow-xl">{children}</section>
      </main>
    </div>
  );
}

/**
 * Where a sign-in failure shows. Its room (three lines, enough for the longest of them) is kept while there
 * is none, so the card and its buttons stay where the person is aiming when one appears.
 */
export function ErrorLine({ text, testId }: { text: string | null; testId: string }) {
  return (
    <div className="min-h-[3.75rem]">
      {text && (
        <p role="alert" data-testid={testId} className="text-sm text-destructive">
          {text}
        </p>
      )}
    </div>
  );
}
