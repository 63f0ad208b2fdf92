import { type FormEvent, useId, useRef, useState } from 'react';
import { Button } from '../../components/Button';
import { TextInput } from '../../components/TextInput';
import { useEscapeLayer } from '../../lib/escapeLayers';
import { errorText } from '../../lib/ipc';
import { useModalLayer } from '../../lib/modal';
import { environmentShortcut } from '../../lib/shortcuts';
import { runWithTerminalTransition } from '../terminals/terminalTransition';
import { type EnvironmentState, useEnvironment } from './EnvironmentProvider';
import { validateCustomOrigin } from './origin';
import { CUSTOM_ORIGIN_PLACEHOLDER, type EnvironmentPreset, PRESETS } from './presets';
import type { EnvironmentSelection } from './selection';

/** The dialog that picks the backend; drawn above the whole window while open. */
export function EnvironmentSheet() {
  const environment = useEnvironment();
  if (!environment.sheetOpen) return null;
  return <SheetDialog environment={environment} />;
}

function SheetDialog({ environment }: { environment: EnvironmentState }) {
  const { pendingLink, selection, setSelection, clearPendingLink, closeSheet } = environment;
  // What a link asks for wins over what is current, so the person sees the target before applying it.
  const shown = shownTarget(pendingLink, selection);
  const [choice, setChoice] = useState<EnvironmentPreset>(shown.choice);
  const [origin, setOrigin] = useState(shown.origin);
  const [error, setError] = useState<string | null>(null);
  const [applying, setApplying] = useState(false);
  const titleId = useId();

  const [target, setTarget] = useState({ pendingLink, selection });
  if (target.pendingLink !== pendingLink || target.selection !== selection) {
    setTarget({ pendingLink, selection });
    setError(null);
    setChoice(shown.choice);
    setOrigin(shown.origin);
  }

  const dismiss = () => {
    clearPendingLink();
    closeSheet();
  };

  // Escape closes the sheet, from wherever the focus is.
  useEscapeLayer(dismiss);
  // Opened from a terminal, the sheet takes the keys: an arrow and Enter must not answer the agent behind it.
  const sheetRef = useRef<HTMLFormElement>(null);
  useModalLayer(sheetRef);

  const apply = async (event: FormEvent) => {
    event.preventDefault();
    let next: EnvironmentSelection;
    if (choice === 'custom') {
      const check = validateCustomOrigin(origin);
      if (!check.ok) {
        setError(check.error);
        return;
      }
      next = { preset: 'custom', apiBaseUrl: check.origin };
    } else {
      next = { preset: choice };
    }
    setApplying(true);
    setError(null);
    try {
      // Applying the current backend again is still a switch: the person asked for a fresh start there.
      const applied = await runWithTerminalTransition('switch environments', () => setSelection(next));
      if (!applied) return;
      clearPendingLink();
      closeSheet();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setApplying(false);
    }
  };

  return (
    <div
      data-testid="environment-sheet-backdrop"
      className="fixed inset-0 z-50 flex items-center justify-center bg-scrim p-4"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) dismiss();
      }}
    >
      <form
        ref={sheetRef}
        tabIndex={-1}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        data-testid="environment-sheet"
        onSubmit={(event) => void apply(event)}
        className="w-full max-w-md rounded-2xl border border-border bg-elevated p-6 shadow-2xl outline-none"
      >
        <h2 id={titleId} className="text-lg font-semibold text-foreground">
          Backend environment
        </h2>
        <p className="mt-1 text-sm text-muted-foreground">
          Which Zentravo backend this app talks to. Each backend keeps its own sign-in, so switching never signs you out
          of the others.
        </p>
        {pendingLink && (
          <p
            data-testid="environment-sheet-link-warning"
            className="mt-3 rounded-lg border border-warning/40 bg-warning/10 px-3 py-2 text-sm text-warning"
          >
            A link asked to switch environments. Check the target below before applying.
          </p>
        )}
        <EnvironmentChoices choice={choice} onChoose={setChoice} />
        {choice === 'custom' && (
          <TextInput
            autoFocus
            data-testid="environment-custom-origin"
            aria-label="Custom origin"
            className="mt-3"
            placeholder={CUSTOM_ORIGIN_PLACEHOLDER}
            value={origin}
            invalid={error !== null}
            onChange={(event) => {
              setOrigin(event.target.value);
              setError(null);
            }}
          />
        )}
        {error && (
          <p role="alert" data-testid="environment-sheet-error" className="mt-3 text-sm text-destructive">
            {error}
          </p>
        )}
        <p data-testid="environment-sheet-shortcut" className="mt-4 text-xs text-muted-foreground">
          {environmentShortcut()} toggles this sheet
        </p>
        <div className="mt-4 flex justify-end gap-2">
          <Button variant="secondary" onClick={dismiss} data-testid="environment-cancel">
            Cancel
          </Button>
          <Button type="submit" busy={applying} data-testid="environment-apply">
            Apply
          </Button>
        </div>
      </form>
    </div>
  );
}

/** The backend and custom origin the sheet shows on opening and whenever a link or the selection changes. */
function shownTarget(
  pendingLink: EnvironmentState['pendingLink'],
  selection: EnvironmentSelection,
): { choice: EnvironmentPreset; origin: string } {
  if (pendingLink) {
    return { choice: pendingLink.preset, origin: pendingLink.preset === 'custom' ? pendingLink.origin : '' };
  }
  return { choice: selection.preset, origin: selection.preset === 'custom' ? selection.apiBaseUrl : '' };
}

// Every backend the sheet offers, the presets first and a custom origin last.
const ROWS: { value: EnvironmentPreset; label: string; detail: string }[] = [
  ...PRESETS.map((preset) => ({ value: preset.name, label: preset.label, detail: preset.apiBaseUrl })),
  { value: 'custom', label: 'Custom origin', detail: 'PR preview or LAN' },
];

/** One choice per backend, each with the address it talks to. */
function EnvironmentChoices({
  choice,
  onChoose,
}: {
  choice: EnvironmentPreset;
  onChoose: (choice: EnvironmentPreset) => void;
}) {
  return (
    <fieldset className="mt-4 space-y-2">
      <legend className="sr-only">Environment</legend>
      {ROWS.map((row) => (
        <label
          key={row.value}
          className={`flex cursor-pointer items-center gap-3 rounded-lg border px-3 py-2 ${
            choice === row.value ? 'border-primary bg-primary/10' : 'border-border hover:bg-secondary-hover'
          }`}
        >
          <input
            type="radio"
            name="environment"
            value={row.value}
            data-testid={`environment-option-${row.value}`}
            checked={choice === row.value}
            onChange={() => onChoose(row.value)}
            className="accent-primary"
          />
          <span className="flex min-w-0 flex-col">
            <span className="text-sm font-medium text-foreground">{row.label}</span>
            <span className="truncate text-xs text-muted-foreground">{row.detail}</span>
          </span>
        </label>
      ))}
    </fieldset>
  );
}
