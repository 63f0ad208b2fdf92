import { Sparkles, X } from 'lucide-react';
import { useState } from 'react';
import { errorText } from '../../../lib/ipc';
import type { TerminalProvider, TerminalSummary } from '../../../lib/terminalTypes';
import { ProviderIcon } from '../../workspaces/page/ProviderIcon';
import type { TerminalProviderWithSetup, TerminalsController } from '../controllerTypes';
import { GradientButton } from './GradientButton';
import { TerminalDialog } from './TerminalDialog';

export interface TerminalSetupDialogProps {
  controller: TerminalsController;
  close: () => void;
  created: (terminal: TerminalSummary) => void;
  /** Told the text of a failure the dialog shows, so that the same failure is not shown again behind it. */
  failed?: (text: string) => void;
}

function foundLine(info: TerminalProviderWithSetup): string {
  if (!info.installed) return `${info.executable} was not found on this machine`;
  return `${info.executable} found · ${
    info.supportsExactResume
      ? 'resume command verified on this installed version'
      : 'restartable; exact resume was not verified'
  }`;
}

function SetupPreview({
  info,
  opening,
  cancel,
  open,
}: {
  info: TerminalProviderWithSetup;
  opening: TerminalProvider | null;
  cancel: () => void;
  open: () => void;
}) {
  const mode =
    info.pluginInstallMode === 'provider-prompt'
      ? 'Step 1 is sent visibly after you confirm; follow-up checks appear in Captain.'
      : 'These exact actions run visibly after you confirm.';
  return (
    <section
      data-testid="plugin-setup-preview"
      className="flex flex-col gap-3 rounded-lg border border-terminal-accent-edge/25 bg-terminal-accent/[0.08] p-4"
    >
      <header className="flex items-start gap-2">
        <div className="min-w-0 flex-1">
          <h3 className="text-sm font-semibold">{`Set up ${info.label}`}</h3>
          <p className="mt-1 text-xs text-muted-foreground">{`Plugin catalog v${info.pluginCatalogVersion}. ${mode}`}</p>
        </div>
        <button
          type="button"
          aria-label="Close setup preview"
          onClick={cancel}
          className="rounded-md p-1 text-muted-foreground hover:bg-secondary-hover"
        >
          <X className="h-4 w-4" aria-hidden />
        </button>
      </header>
      <ol className="flex flex-col gap-2">
        {info.pluginInstallSteps.map((step, index) => (
          <li key={index} className="flex flex-col gap-1 text-xs">
            <span>{`${index + 1}. ${step.label}`}</span>
            <code className="block overflow-x-auto whitespace-pre rounded-md bg-terminal-canvas px-2 py-1.5 font-mono text-terminal-accent-text-strong">
              {step.input}
            </code>
          </li>
        ))}
      </ol>
      <div className="flex justify-end gap-2">
        <button
          type="button"
          onClick={cancel}
          className="h-8 rounded-lg border border-line px-3 text-xs hover:bg-secondary-hover"
        >
          Cancel
        </button>
        <GradientButton data-testid="confirm-plugin-setup" disabled={opening !== null} onClick={open}>
          {opening === info.provider ? 'Opening…' : 'Open setup terminal'}
        </GradientButton>
      </div>
    </section>
  );
}

export function TerminalSetupDialog({ controller, close, created, failed }: TerminalSetupDialogProps) {
  const [preview, setPreview] = useState<TerminalProvider | null>(null);
  const [opening, setOpening] = useState<TerminalProvider | null>(null);
  const [error, setError] = useState<string | null>(null);
  const previewed = controller.providers.find((info) => info.provider === preview);

  const openSetup = async (info: TerminalProviderWithSetup) => {
    setOpening(info.provider);
    setError(null);
    try {
      created(await controller.installPlugin(info));
    } catch (failure) {
      const text = errorText(failure);
      setError(text);
      failed?.(text);
    } finally {
      setOpening(null);
    }
  };

  return (
    <TerminalDialog
      title="Terminal setup"
      description="Connect Zentravo’s plugin so native provider questions can come back to Captain and Inbox."
      close={close}
    >
      <div className="flex flex-col gap-3 text-sm">
        <ul className="flex flex-col gap-2">
          {controller.providers.map((info) => (
            <li
              key={info.provider}
              data-testid={`plugin-provider-${info.provider}`}
              className="flex items-center gap-3 rounded-lg border border-line-subtle bg-terminal-ground px-3 py-2.5"
            >
              <ProviderIcon provider={info.provider} size="lg" />
              <div className="min-w-0 flex-1">
                <p className="font-medium">{info.label}</p>
                <p className="text-xs text-muted-foreground">{foundLine(info)}</p>
                {info.installed && (
                  <p className="text-xs text-muted-foreground">
                    {info.eventBridgeReady
                      ? 'Native relay available for this provider’s supported hook events; run setup to connect the plugin.'
                      : 'No verified hook relay is available for this installed provider.'}
                  </p>
                )}
              </div>
              <button
                type="button"
                data-testid={`configure-plugin-${info.provider}`}
                disabled={!info.installed || opening !== null}
                onClick={() => setPreview(info.provider)}
                className="h-8 shrink-0 rounded-lg border border-line px-3 text-xs hover:bg-secondary-hover disabled:opacity-50"
              >
                Review setup
              </button>
            </li>
          ))}
        </ul>
        {previewed !== undefined && (
          <SetupPreview
            info={previewed}
            opening={opening}
            cancel={() => setPreview(null)}
            open={() => void openSetup(previewed)}
          />
        )}
        <p className="flex items-start gap-2 text-xs text-terminal-accent-text">
          <Sparkles className="mt-0.5 h-3.5 w-3.5 shrink-0" aria-hidden />
          Setup always opens visibly in a terminal. Zentravo uses supported plugin hooks for questions and approvals; it
          does not scrape private transcripts.
        </p>
        {error !== null && (
          <p role="alert" data-testid="plugin-setup-error" className="text-xs text-terminal-error-text">
            {error}
          </p>
        )}
      </div>
    </TerminalDialog>
  );
}
