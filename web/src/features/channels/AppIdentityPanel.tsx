import { useEffect, useState } from 'react';
import { type AppIdentity, fetchAppIdentity } from '../../lib/appIdentity';
import { errorText } from '../../lib/ipc';

type IdentityState =
  { status: 'loading' } | { status: 'ready'; identity: AppIdentity } | { status: 'failed'; error: string };

/** What the running app says about itself: its name, version and identifier. */
export function AppIdentityPanel() {
  const [state, setState] = useState<IdentityState>({ status: 'loading' });

  useEffect(() => {
    // A late answer must not land after the page has gone (StrictMode mounts twice in development).
    let live = true;
    fetchAppIdentity().then(
      (identity) => live && setState({ status: 'ready', identity }),
      (error: unknown) => live && setState({ status: 'failed', error: errorText(error) }),
    );
    return () => {
      live = false;
    };
  }, []);

  return (
    <div className="flex flex-1 items-center justify-center p-8">
      <section className="w-full max-w-md rounded-2xl border border-border bg-card p-8 shadow-xl">
        {state.status === 'ready' ? (
          <IdentityCard identity={state.identity} />
        ) : state.status === 'failed' ? (
          <p data-testid="app-identity-error" role="alert" className="text-sm text-destructive">
            {state.error}
          </p>
        ) : (
          <p className="text-sm text-muted-foreground">Loading…</p>
        )}
      </section>
    </div>
  );
}

function IdentityCard({ identity }: { identity: AppIdentity }) {
  return (
    <>
      <h1 data-testid="app-identity-product" className="text-3xl font-semibold tracking-tight">
        {identity.productName}
      </h1>
      <dl className="mt-6 grid grid-cols-[auto_1fr] gap-x-6 gap-y-2 text-sm">
        <dt className="text-muted-foreground">Version</dt>
        <dd data-testid="app-identity-version" className="font-medium">
          {identity.version}
        </dd>
        <dt className="text-muted-foreground">Identifier</dt>
        <dd data-testid="app-identity-identifier" className="break-all font-medium">
          {identity.identifier}
        </dd>
      </dl>
    </>
  );
}
