import { AlertTriangle, FolderOpen } from 'lucide-react';
import { type FormEvent, useEffect, useRef, useState } from 'react';
import { errorText, isDesktop } from '../../../lib/ipc';
import { openFolder } from '../../../lib/plugins/dialog';
import type { TerminalProvider, TerminalSummary } from '../../../lib/terminalTypes';
import { providerLabel } from '../../questions/providerLabel';
import { ProviderIcon } from '../../workspaces/page/ProviderIcon';
import type { TerminalsController } from '../controllerTypes';
import { GradientButton } from './GradientButton';
import { TerminalDialog } from './TerminalDialog';
import {
  blocksClaudeInHome,
  defaultNewTerminalProvider,
  effectiveNewTerminalProvider,
  isHomeFolder,
  isProviderInstalled,
  NEW_TERMINAL_PROVIDERS,
  newTerminalProblem,
} from './terminalViewModel';

// Outside the desktop there is no folder picker; a sample path shows what the field expects.
const SAMPLE_FOLDER = '/Users/you/Workspace/project';

export interface NewTerminalDialogProps {
  controller: TerminalsController;
  homeDirectory: string | null;
  initialFolder: string;
  close: () => void;
  created: (terminal: TerminalSummary) => void;
  /** Told the text of a failure the dialog shows, so that the same failure is not shown again behind it. */
  failed?: (text: string) => void;
}

export function NewTerminalDialog({
  controller,
  homeDirectory,
  initialFolder,
  close,
  created,
  failed,
}: NewTerminalDialogProps) {
  const providers = controller.providers;
  const [chosen, setChosen] = useState<TerminalProvider>(() => defaultNewTerminalProvider(providers));
  const provider = effectiveNewTerminalProvider(chosen, providers);
  const [title, setTitle] = useState('');
  const [folder, setFolderText] = useState(initialFolder);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // A failure speaks of the folder and agent it was given; once either changes it no longer applies.
  const setFolder = (next: string) => {
    setFolderText(next);
    setError(null);
  };
  const choose = (next: TerminalProvider) => {
    setChosen(next);
    setError(null);
  };
  const titleRef = useRef<HTMLInputElement>(null);

  useEffect(() => titleRef.current?.focus(), []);
  // A suggestion that arrives late fills the field only while the user has not typed anything.
  const [suggested, setSuggested] = useState(initialFolder);
  if (initialFolder !== suggested) {
    setSuggested(initialFolder);
    if (initialFolder !== '' && folder.trim() === '') setFolderText(initialFolder);
  }

  const choice = { provider, folder, home: homeDirectory, providers };
  const inHome = isHomeFolder(folder, homeDirectory);
  const disabled =
    busy || folder.trim() === '' || blocksClaudeInHome(choice) || !isProviderInstalled(provider, providers);

  const chooseFolder = async () => {
    if (!isDesktop()) {
      setFolder(SAMPLE_FOLDER);
      return;
    }
    try {
      const picked = await openFolder({ title: 'Choose a folder for this terminal' });
      if (picked !== null) setFolder(picked);
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    const problem = newTerminalProblem(choice);
    if (problem !== null) {
      setError(problem);
      return;
    }
    setError(null);
    setBusy(true);
    try {
      const name = title.trim();
      const terminal = await controller.createTerminal({
        provider,
        ...(name === '' ? {} : { title: name }),
        cwd: folder.trim(),
      });
      created(terminal);
    } catch (failure) {
      const text = errorText(failure);
      setError(text);
      failed?.(text);
    } finally {
      setBusy(false);
    }
  };

  return (
    <TerminalDialog
      title="New terminal"
      description="Choose who should do the work and where they should work."
      close={close}
    >
      <form onSubmit={(event) => void submit(event)} className="flex flex-col gap-4 text-sm">
        <fieldset className="flex flex-col gap-2">
          <legend className="mb-2 text-xs font-medium text-muted-foreground">Run with</legend>
          <div className="grid grid-cols-4 gap-2">
            {NEW_TERMINAL_PROVIDERS.map((candidate) => {
              const info = providers.find((entry) => entry.provider === candidate);
              const installed = info?.installed === true;
              const selected = candidate === provider;
              return (
                <button
                  key={candidate}
                  type="button"
                  data-testid={`new-terminal-provider-${candidate}`}
                  aria-pressed={selected}
                  disabled={!installed}
                  onClick={() => choose(candidate)}
                  className={`flex flex-col items-center gap-1.5 rounded-lg border px-2 py-3 text-xs disabled:opacity-[0.35] ${
                    selected
                      ? 'border-terminal-selected-tile-border bg-terminal-accent-fill/[0.12]'
                      : 'border-white/[0.1] hover:bg-secondary-hover'
                  }`}
                >
                  <ProviderIcon provider={candidate} size="md" />
                  <span className="truncate">{info?.label || providerLabel(candidate)}</span>
                </button>
              );
            })}
          </div>
        </fieldset>
        <label className="flex flex-col gap-1.5">
          <span className="text-xs font-medium text-muted-foreground">What is this terminal working on?</span>
          <input
            ref={titleRef}
            data-testid="new-terminal-title"
            value={title}
            maxLength={120}
            placeholder="e.g. Ship the new landing page"
            onChange={(event) => setTitle(event.target.value)}
            className="h-9 rounded-lg border border-white/[0.12] bg-terminal-dialog-input px-3 outline-none focus:border-terminal-input-focus-border"
          />
        </label>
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
              onChange={(event) => setFolder(event.target.value)}
              className="h-9 min-w-0 flex-1 rounded-lg border border-white/[0.12] bg-terminal-dialog-input px-3 font-mono text-xs outline-none focus:border-terminal-input-focus-border"
            />
            <button
              type="button"
              aria-label="Choose folder"
              onClick={() => void chooseFolder()}
              className="flex h-9 w-9 items-center justify-center rounded-lg border border-white/[0.12] hover:bg-secondary-hover"
            >
              <FolderOpen className="h-4 w-4" aria-hidden />
            </button>
          </div>
          {provider === 'claude-code' && (
            <p
              data-testid="new-terminal-home-hint"
              data-warning={inHome || undefined}
              className={`flex items-center gap-1.5 text-xs ${inHome ? 'text-amber-400' : 'text-muted-foreground'}`}
            >
              {inHome && <AlertTriangle className="h-3.5 w-3.5 shrink-0" aria-hidden />}
              Claude Code remembers trust for project folders, but never for your Home folder.
            </p>
          )}
        </div>
        {error !== null && (
          <p role="alert" data-testid="new-terminal-error" className="text-xs text-terminal-dialog-error-text">
            {error}
          </p>
        )}
        <div className="flex justify-end gap-2">
          <button
            type="button"
            onClick={close}
            className="h-8 rounded-lg border border-white/[0.12] px-3 text-xs hover:bg-secondary-hover"
          >
            Cancel
          </button>
          <GradientButton
            type="submit"
            data-testid="create-terminal-submit"
            disabled={disabled}
            aria-busy={busy || undefined}
          >
            {busy ? 'Starting…' : 'Start terminal'}
          </GradientButton>
        </div>
      </form>
    </TerminalDialog>
  );
}
