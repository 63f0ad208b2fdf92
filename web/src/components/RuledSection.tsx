import type { ReactNode } from 'react';

/** The settled part of a list (what was handled, what was archived), set apart under a small ruled heading. */
export function RuledSection({ testId, title, children }: { testId: string; title: string; children: ReactNode }) {
  return (
    <section data-testid={testId} className="mt-4 flex flex-col gap-3">
      <h3 className="flex items-center gap-3 text-[11px] font-semibold uppercase tracking-wider text-muted-foreground">
        {title}
        <span aria-hidden className="h-px flex-1 bg-line-soft" />
      </h3>
      {children}
    </section>
  );
}
