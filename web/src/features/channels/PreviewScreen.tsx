import { ArrowLeft } from 'lucide-react';
import { Link } from '@tanstack/react-router';
import { AppIdentityPanel } from './AppIdentityPanel';

/** Builds and channels arrive later; until then the screen tells which build is running. */
export function PreviewScreen() {
  return (
    <main data-testid="preview-screen" className="flex flex-1 flex-col bg-page">
      <div className="p-4">
        <Link to="/" data-testid="preview-back" className="inline-flex items-center gap-2 text-sm text-muted-foreground">
          <ArrowLeft aria-hidden="true" className="h-4 w-4" />
          Back
        </Link>
      </div>
      <AppIdentityPanel />
    </main>
  );
}
