import { useEffect, useMemo, useSyncExternalStore } from 'react';
import type { TerminalsController } from './controllerTypes';
import { useTerminalModels, useTerminalScopeId } from './TerminalScopeProvider';

/** The live terminals of one workspace in the current terminal scope; the model outlives the page's visits. */
export function useTerminalsController(workspaceId: string): TerminalsController {
  const scopeId = useTerminalScopeId();
  const model = useTerminalModels().modelFor(scopeId, workspaceId);

  useEffect(() => {
    model.attach(scopeId, workspaceId);
    return () => model.detach();
  }, [model, scopeId, workspaceId]);

  const state = useSyncExternalStore(model.subscribe, model.getSnapshot);
  return useMemo(
    () => ({
      ...state,
      createTerminal: model.createTerminal,
      reopenTerminal: model.reopenTerminal,
      startNewTerminal: model.startNewTerminal,
      discardUnknownTerminal: model.discardUnknownTerminal,
      archiveTerminal: model.archiveTerminal,
      sendPrompt: model.sendPrompt,
      writeTerminal: model.writeTerminal,
      answerQuestion: model.answerQuestion,
      replyToQuestion: model.replyToQuestion,
      dismissQuestion: model.dismissQuestion,
      installPlugin: model.installPlugin,
      refresh: model.refresh,
      captainDrafts: model.captainDrafts,
    }),
    [state, model],
  );
}
