import type { TerminalsController } from './controllerTypes';

const unavailable = (): Promise<never> => Promise.reject(new Error('Local terminals are not available'));

// Stands in until the live controller lands: the page sees no terminals and nothing pending.
export function useTerminalsController(_workspaceId: string): TerminalsController {
  return {
    available: false,
    isLoading: false,
    error: null,
    terminals: [],
    providers: [],
    questions: [],
    messages: [],
    pendingCount: 0,
    createTerminal: unavailable,
    reopenTerminal: unavailable,
    startNewTerminal: unavailable,
    discardUnknownTerminal: unavailable,
    archiveTerminal: unavailable,
    sendPrompt: unavailable,
    writeTerminal: unavailable,
    answerQuestion: unavailable,
    replyToQuestion: unavailable,
    dismissQuestion: unavailable,
    installPlugin: unavailable,
    refresh: () => Promise.resolve(),
  };
}
