import { type FormEvent, useEffect, useRef, useState } from 'react';
import { errorText, isDesktop } from '../../../lib/ipc';
import { openFolder } from '../../../lib/plugins/dialog';
import type { TerminalProvider, TerminalSummary } from '../../../lib/terminalTypes';
import type { TerminalsController } from '../controllerTypes';
import { GradientButton } from './GradientButton';
import { FolderField, ProviderPicker } from './NewTerminalFields';
import { TerminalDialog } from './TerminalDialog';
import {
  blocksClaudeInHome,
  defaultNewTerminalProvider,
  effectiveNewTerminalProvider,
  isHomeFolder,
  isProviderInstalled,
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
        <ProviderPicker providers={providers} chosen={provider} onChoose={choose} />
        <label className="flex flex-col gap-1.5">
          <span className="text-xs font-medium text-muted-foreground">What is this terminal working on?</span>
          <input
            ref={titleRef}
            data-testid="new-terminal-title"
            value={title}
            maxLength={120}
            placeholder="e.g. Ship the new landing page"
            onChange={(event) => setTitle(event.target.value)}
            className="h-9 rounded-lg border border-line bg-terminal-field px-3 outline-none focus:border-terminal-accent-edge"
          />
        </label>
        <FolderField
          folder={folder}
          onFolder={setFolder}
          onBrowse={() => void chooseFolder()}
          homeHint={provider === 'claude-code' ? (inHome ? 'warning' : 'note') : 'none'}
        />
        {error !== null && (
          <p role="alert" data-testid="new-terminal-error" className="text-xs text-terminal-error-text">
            {error}
          </p>
        )}
        <div className="flex justify-end gap-2">
          <button
            type="button"
            onClick={close}
            className="h-8 rounded-lg border border-line px-3 text-xs hover:bg-secondary-hover"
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
