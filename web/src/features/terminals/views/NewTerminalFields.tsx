import { AlertTriangle, FolderOpen } from 'lucide-react';
import { useId } from 'react';
import type { TerminalProvider } from '../../../lib/terminalTypes';
import { providerLabel } from '../../questions/providerLabel';
import { ProviderIcon } from '../../workspaces/page/ProviderIcon';
import type { TerminalsController } from '../controllerTypes';
import { NEW_TERMINAL_PROVIDERS } from './terminalViewModel';

/** The agents a new terminal can run with; one that is not installed cannot be chosen. */
export function ProviderPicker({
  providers,
  chosen,
  onChoose,
}: {
  providers: TerminalsController['providers'];
  chosen: TerminalProvider;
  onChoose: (provider: TerminalProvider) => void;
}) {
  const labelId = useId();
  // A group rather than a fieldset: WebKitGTK first lays a fieldset out with room for its legend twice, until
  // the form is laid out again (the first key typed anywhere in the dialog), and every field below jumped up.
  return (
    <div role="group" aria-labelledby={labelId} className="flex flex-col gap-2">
      <span id={labelId} className="text-xs font-medium text-muted-foreground">
        Run with
      </span>
      <div className="grid grid-cols-4 gap-2">
        {NEW_TERMINAL_PROVIDERS.map((candidate) => {
          const info = providers.find((entry) => entry.provider === candidate);
          const installed = info?.installed === true;
          const selected = candidate === chosen;
          return (
            <button
              key={candidate}
              type="button"
              data-testid={`new-terminal-provider-${candidate}`}
              aria-pressed={selected}
              disabled={!installed}
              onClick={() => onChoose(candidate)}
              className={`flex flex-col items-center gap-1.5 rounded-lg border px-2 py-3 text-xs disabled:opacity-[0.35] ${
                selected
                  ? 'border-terminal-accent-edge bg-terminal-accent/[0.12]'
                  : 'border-line-soft hover:bg-secondary-hover'
              }`}
            >
              <ProviderIcon provider={candidate} size="md" />
              <span className="truncate">{info?.label || providerLabel(candidate)}</span>
            </button>
          );
        })}
      </div>
    </div>
  );
}

/**
 * The project folder, typed or chosen. Claude Code trusts project folders but never the Home folder, so
 * with it the field says so, as a warning once the Home folder is the one given.
 */
export function FolderField({
  folder,
  onFolder,
  onBrowse,
  homeHint,
}: {
  folder: string;
  onFolder: (folder: string) => void;
  onBrowse: () => void;
  homeHint: 'none' | 'note' | 'warning';
}) {
  const inHome = homeHint === 'warning';
  return (
    <div className="flex flex-col gap-1.5">
      <label htmlFor="new-terminal-cwd" className="text-xs font-medium text-muted-foreground">
        Folder
      </label>
      <div className="flex gap-2">
        <input
          id="new-terminal-cwd"
          data-testid="new-terminal-cwd"
          required
          value={folder}
          placeholder="Choose a project folder"
          onChange={(event) => onFolder(event.target.value)}
          className="h-9 min-w-0 flex-1 rounded-lg border border-line bg-terminal-field px-3 font-mono text-xs outline-none focus:border-terminal-accent-edge"
        />
        <button
          type="button"
          aria-label="Choose folder"
          onClick={onBrowse}
          className="flex h-9 w-9 items-center justify-center rounded-lg border border-line hover:bg-secondary-hover"
        >
          <FolderOpen className="h-4 w-4" aria-hidden />
        </button>
      </div>
      {homeHint !== 'none' ? (
        <p
          data-testid="new-terminal-home-hint"
          data-warning={inHome || undefined}
          className={`flex items-center gap-1.5 text-xs ${inHome ? 'text-status-attention' : 'text-muted-foreground'}`}
        >
          {inHome && <AlertTriangle className="h-3.5 w-3.5 shrink-0" aria-hidden />}
          Claude Code remembers trust for project folders, but never for your Home folder.
        </p>
      ) : (
        // The hint's room stays when another provider is picked, so the buttons below do not move.
        <p aria-hidden className="invisible flex items-center gap-1.5 text-xs">
          <span className="h-3.5 w-3.5 shrink-0" />
          Claude Code remembers trust for project folders, but never for your Home folder.
        </p>
      )}
    </div>
  );
}
