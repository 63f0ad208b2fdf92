// The page's live model of one workspace's terminals: filled by a refresh, kept current by the desktop's
// three terminal events, and changed by the operations the terminal views call. Everything runs on the
// page's one thread; the generation counter is what keeps a stale answer out of a reset model.
import { errorText, listen } from '../../lib/ipc';
import * as client from '../../lib/terminalClient';
import type {
  ProviderDecision,
  ProviderEventEnvelope,
  ProviderEventSettled,
  TerminalSummary,
} from '../../lib/terminalTypes';
import { providerLabel } from '../questions/providerLabel';
import {
  dismissTerminalQuestions,
  latestOpenQuestion,
  markLatestQuestionAnswered,
  mergeQuestions,
  questionFromProviderEvent,
} from '../questions/questions';
import type { ProviderQuestion } from '../questions/types';
import type {
  CaptainMessage,
  CreateTerminalInput,
  TerminalProviderWithSetup,
  TerminalsControllerOperations,
  TerminalsControllerState,
} from './controllerTypes';
import { providerEventSchema, providerEventSettledSchema, terminalSummarySchema } from '../../lib/terminalSchemas';
import { CaptainDrafts } from './captainDrafts';
import { withPluginSetup } from './integrationsCatalog';
import { SettledIds, bracketedPasteInput, captainMessage, mergeTerminals, upsertTerminal } from './terminalLists';

export const TERMINAL_CHANGED_EVENT = 'zentravo-terminal-changed';
export const PROVIDER_EVENT = 'zentravo-terminal-provider-event';
export const PROVIDER_EVENT_SETTLED = 'zentravo-terminal-provider-event-settled';

export const TEXTS = {
  terminalNotFound: 'Terminal not found',
  unknownTerminalNotFound: 'Unknown terminal not found',
  questionNotFound: 'Question not found',
  ownerRequired: 'A signed-in terminal owner is required',
  structuredOnly: 'This question requires its structured answer controls',
  answeredInTerminal: 'Answered in terminal',
  ready: (label: string) => `${label} is ready. Tell me what you want it to do.`,
  resumed: (label: string) => `Resumed the saved ${label} session.`,
  freshSession: (label: string) => `Started a fresh ${label} session.`,
  newSession: (label: string) => `Started a new ${label} session. Your earlier terminal history is still above.`,
  sent: (label: string) => `Sent to ${label}. I’ll bring any question back here and into Inbox.`,
  notInstalled: (label: string) => `${label} must be installed before its Zentravo plugin can be configured.`,
  noSetup: (label: string) => `No plugin setup is available for ${label}.`,
  followUp: (steps: string) =>
    `I started the plugin install. When it finishes, use the provider’s follow-up steps: ${steps}`,
};

class ControllerError extends Error {}

type Listener = () => void;

function isLive(status: TerminalSummary['status']): boolean {
  return status === 'running' || status === 'starting';
}

export class TerminalsModel implements TerminalsControllerOperations {
  readonly captainDrafts = new CaptainDrafts();
  readonly #desktop: boolean;
  readonly #listeners = new Set<Listener>();
  readonly #settled = new SettledIds();
  #state: TerminalsControllerState;
  #generation = 0;
  #enabled = false;
  /** Set once the desktop has said whether terminals are on (or failed to say). */
  #enabledKnown = false;
  #enabledQuery: Promise<void> | null = null;
  #scopeId: string | null = null;
  #workspaceId: string | null = null;
  /** The current subscriptions; replaced (and the old ones ended) on every reconnect. */
  #connection: { active: boolean; stops: (() => void)[] } | null = null;
  /** Attached at least once to the current scope and workspace. */
  #attached = false;
  /**
   * Set when the model follows its workspace again after a time detached (the page showed another screen),
   * until a refresh succeeds. The events of that time were missed, so what was held then is no proof of
   * anything: only what arrived since, and the questions already handled here, stand beside what is fetched.
   */
  #sinceReturn: { terminals: Set<string>; questions: Set<string> } | null = null;

  constructor(desktop = client.isDesktopShell()) {
    this.#desktop = desktop;
    this.#state = {
      available: false,
      isLoading: desktop,
      error: null,
      terminals: [],
      providers: [],
      questions: [],
      messages: [],
      pendingCount: 0,
    };
  }

  subscribe = (listener: Listener): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  getSnapshot = (): TerminalsControllerState => this.#state;

  #set(change: Partial<TerminalsControllerState>): void {
    const next = { ...this.#state, ...change };
    next.available = this.#scopeId !== null && this.#enabled;
    next.pendingCount = next.questions.filter((question) => question.status === 'pending').length;
    this.#state = next;
    for (const listener of [...this.#listeners]) listener();
  }

  /** Follows a scope and a workspace until `detach`; a different pair than before starts from empty. */
  attach(scopeId: string | null, workspaceId: string): void {
    if (scopeId !== this.#scopeId || workspaceId !== this.#workspaceId) {
      this.#generation += 1;
      this.#scopeId = scopeId;
      this.#workspaceId = workspaceId;
      this.#settled.clear();
      this.#sinceReturn = null;
      this.#attached = false;
      this.captainDrafts.clear();
      this.#set({ terminals: [], questions: [], messages: [], error: null });
    } else if (this.#attached && this.#connection === null) {
      this.#sinceReturn = { terminals: new Set(), questions: new Set() };
    }
    this.#attached = true;
    if (this.#desktop && this.#enabledQuery === null) {
      this.#enabledQuery = client.terminalRuntimeEnabled().then(
        (enabled) => {
          this.#enabled = enabled;
          this.#enabledKnown = true;
          this.#set({});
          if (this.#connection !== null) this.#connect();
        },
        (error: unknown) => {
          this.#enabledKnown = true;
          this.#set({ error: errorText(error) });
          if (this.#connection !== null) this.#connect();
        },
      );
    }
    this.#connect();
  }

  /** Ends the event subscriptions; what the model holds stays for a later `attach`. */
  detach(): void {
    this.#endConnection();
    this.#connection = null;
  }

  #endConnection(): void {
    if (this.#connection === null) return;
    this.#connection.active = false;
    for (const stop of this.#connection.stops) stop();
    this.#connection.stops = [];
  }

  #connect(): void {
    this.#endConnection();
    const connection = { active: true, stops: [] as (() => void)[] };
    this.#connection = connection;
    const scopeId = this.#scopeId;
    const workspaceId = this.#workspaceId;
    // Until the desktop says whether terminals are on, the model stays loading rather than showing none.
    if (this.#desktop && !this.#enabledKnown) return;
    if (!this.#desktop || !this.#enabled || scopeId === null || workspaceId === null) {
      void this.refresh();
      return;
    }
    // Subscribed before the refresh, so nothing that happens while it runs is missed.
    const subscriptions = [
      listen<TerminalSummary>(
        TERMINAL_CHANGED_EVENT,
        (summary) => {
          if (connection.active) this.#onTerminalChanged(summary, scopeId, workspaceId);
        },
        terminalSummarySchema,
      ),
      listen<ProviderEventEnvelope>(
        PROVIDER_EVENT,
        (envelope) => {
          if (connection.active) this.#onProviderEvent(envelope, scopeId, workspaceId);
        },
        providerEventSchema,
      ),
      listen<ProviderEventSettled>(
        PROVIDER_EVENT_SETTLED,
        (settled) => {
          if (connection.active) this.#onSettled(settled);
        },
        providerEventSettledSchema,
      ),
    ];
    void Promise.allSettled(subscriptions).then((outcomes) => {
      const stops = outcomes.flatMap((outcome) => (outcome.status === 'fulfilled' ? [outcome.value] : []));
      const failure = outcomes.find((outcome) => outcome.status === 'rejected');
      if (!connection.active || failure !== undefined) {
        // Half a set of subscriptions would miss changes silently; none at all shows the error instead.
        for (const stop of stops) stop();
        if (connection.active && failure !== undefined) this.#set({ error: errorText(failure.reason) });
        return;
      }
      connection.stops = stops;
      void this.refresh();
    });
  }

  #onTerminalChanged(summary: TerminalSummary, scopeId: string, workspaceId: string): void {
    if (summary.scopeId !== scopeId || summary.workspaceId !== workspaceId) return;
    this.#sinceReturn?.terminals.add(summary.id);
    const questions = isLive(summary.status)
      ? this.#state.questions
      : dismissTerminalQuestions(this.#state.questions, summary.id);
    this.#set({ terminals: upsertTerminal(this.#state.terminals, summary), questions });
  }

  #onProviderEvent(envelope: ProviderEventEnvelope, scopeId: string, workspaceId: string): void {
    const target = envelope.terminal;
    if (target.scopeId !== scopeId) return;
    if (target.workspaceId != null && target.workspaceId !== workspaceId) return;
    if (this.#settled.has(envelope.id)) return;
    if (envelope.kind === 'turn.prompt-submitted') {
      const questions = markLatestQuestionAnswered(this.#state.questions, target.id, TEXTS.answeredInTerminal);
      if (questions !== this.#state.questions) this.#set({ questions });
      return;
    }
    const question = questionFromProviderEvent(envelope);
    if (question === undefined || this.#state.questions.some((held) => held.id === question.id)) return;
    this.#sinceReturn?.questions.add(question.id);
    this.#set({ questions: [question, ...this.#state.questions] });
  }

  #onSettled({ eventId, resolution }: ProviderEventSettled): void {
    this.#settled.add(eventId);
    if (!this.#state.questions.some((question) => question.eventId === eventId)) return;
    this.#set({
      questions: this.#state.questions.map((question) =>
        question.eventId === eventId ? { ...question, status: resolution } : question,
      ),
    });
  }

  refresh = async (): Promise<void> => {
    const generation = this.#generation;
    const workspaceId = this.#workspaceId;
    if (!this.#state.available || workspaceId === null) {
      this.#set({ isLoading: false });
      return;
    }
    this.#set({ error: null, isLoading: true });
    try {
      const [terminals, providers, events] = await Promise.all([
        client.listTerminals(workspaceId),
        client.providerInfo(),
        client.providerEvents(workspaceId),
      ]);
      if (generation !== this.#generation) return;
      const fetched = events
        .map(questionFromProviderEvent)
        .filter((question): question is ProviderQuestion => question !== undefined);
      const held = this.#heldForMerge();
      this.#sinceReturn = null;
      this.#set({
        terminals: mergeTerminals(terminals, held.terminals),
        providers: providers.map(withPluginSetup),
        questions: mergeQuestions(fetched, held.questions, this.#settled.view()),
      });
    } catch (error) {
      if (generation === this.#generation) this.#set({ error: errorText(error) });
    } finally {
      if (generation === this.#generation) this.#set({ isLoading: false });
    }
  };

  /** What a refresh keeps of the held lists beside what it fetched. */
  #heldForMerge(): { terminals: TerminalSummary[]; questions: ProviderQuestion[] } {
    const { terminals, questions } = this.#state;
    const since = this.#sinceReturn;
    if (since === null) return { terminals, questions };
    return {
      terminals: terminals.filter((terminal) => since.terminals.has(terminal.id)),
      // A question handled here keeps its answer; one still pending while away may have been settled meanwhile,
      // and the desktop lists only what still waits.
      questions: questions.filter((question) => question.status !== 'pending' || since.questions.has(question.id)),
    };
  }

  /** A guarded operation shows its failure in `error` as well as rejecting with it. */
  async #guarded<T>(operation: () => Promise<T>): Promise<T> {
    this.#set({ error: null });
    try {
      return await operation();
    } catch (error) {
      this.#set({ error: errorText(error) });
      throw error;
    }
  }

  #heldTerminal(terminalId: string): TerminalSummary {
    const terminal = this.#state.terminals.find((held) => held.id === terminalId);
    if (terminal === undefined) throw new ControllerError(TEXTS.terminalNotFound);
    return terminal;
  }

  #heldQuestion(questionId: string): ProviderQuestion {
    const question = this.#state.questions.find((held) => held.id === questionId);
    if (question === undefined) throw new ControllerError(TEXTS.questionNotFound);
    return question;
  }

  #requireScope(): string {
    if (this.#scopeId === null) throw new ControllerError(TEXTS.ownerRequired);
    return this.#scopeId;
  }

  #requireWorkspace(): string {
    // The hook attaches before any view can call; an unattached model has no workspace to act in.
    if (this.#workspaceId === null) throw new ControllerError(TEXTS.ownerRequired);
    return this.#workspaceId;
  }

  #upsert(terminal: TerminalSummary, also: Partial<TerminalsControllerState> = {}): void {
    this.#sinceReturn?.terminals.add(terminal.id);
    this.#set({ terminals: upsertTerminal(this.#state.terminals, terminal), ...also });
  }

  #say(terminalId: string, text: string, extra: CaptainMessage[] = []): CaptainMessage[] {
    return [...this.#state.messages, ...extra, captainMessage(terminalId, 'captain', text)];
  }

  #setQuestion(questionId: string, change: Partial<ProviderQuestion>): void {
    this.#set({
      questions: this.#state.questions.map((question) =>
        question.id === questionId ? { ...question, ...change } : question,
      ),
    });
  }

  createTerminal = (input: CreateTerminalInput): Promise<TerminalSummary> =>
    this.#guarded(async () => {
      this.#requireScope();
      const terminal = await client.createTerminal(this.#requireWorkspace(), input);
      this.#upsert(terminal, { messages: this.#say(terminal.id, TEXTS.ready(providerLabel(terminal.provider))) });
      return terminal;
    });

  reopenTerminal = (terminalId: string): Promise<TerminalSummary> =>
    this.#guarded(async () => {
      this.#heldTerminal(terminalId);
      const terminal = await client.reopenTerminal(terminalId);
      const label = providerLabel(terminal.provider);
      const text = terminal.providerSessionEstablished ? TEXTS.resumed(label) : TEXTS.freshSession(label);
      this.#upsert(terminal, { messages: this.#say(terminal.id, text) });
      return terminal;
    });

  startNewTerminal = (terminalId: string): Promise<TerminalSummary> =>
    this.#guarded(async () => {
      this.#heldTerminal(terminalId);
      const terminal = await client.startNewTerminal(terminalId);
      const text = TEXTS.newSession(providerLabel(terminal.provider));
      this.#upsert(terminal, { messages: this.#say(terminal.id, text) });
      return terminal;
    });

  discardUnknownTerminal = (terminalId: string): Promise<void> =>
    this.#guarded(async () => {
      const held = this.#state.terminals.find((terminal) => terminal.id === terminalId);
      if (held?.status !== 'unknown') throw new ControllerError(TEXTS.unknownTerminalNotFound);
      await client.discardUnknownTerminal(terminalId);
      this.#set({
        terminals: this.#state.terminals.filter((terminal) => terminal.id !== terminalId),
        questions: dismissTerminalQuestions(this.#state.questions, terminalId),
      });
    });

  archiveTerminal = (terminalId: string): Promise<TerminalSummary> =>
    this.#guarded(async () => {
      this.#heldTerminal(terminalId);
      const terminal = await client.archiveTerminal(terminalId);
      this.#upsert(terminal, { questions: dismissTerminalQuestions(this.#state.questions, terminalId) });
      return terminal;
    });

  writeTerminal = (terminalId: string, data: string | Uint8Array): Promise<void> =>
    this.#guarded(async () => {
      this.#heldTerminal(terminalId);
      await client.writeTerminal(terminalId, data);
    });

  /** Resolves a free-text question natively and remembers it, so a refresh does not bring it back. */
  async #resolveAnswered(question: ProviderQuestion): Promise<void> {
    await client.resolveProviderEvent(question.eventId, 'answered');
    this.#settled.add(question.eventId);
  }

  /**
   * The person's words are stamped with the moment they were sent, not the moment the desktop confirmed
   * them: an agent may answer (and ask) while the call is still out, and what it asks must list after them.
   */
  #appendExchange(terminalId: string, text: string, sentAt: number): void {
    const held = this.#state.terminals.find((terminal) => terminal.id === terminalId);
    const label = held ? providerLabel(held.provider) : 'the provider';
    const mine = captainMessage(terminalId, 'user', text, sentAt);
    this.#set({
      messages: [...this.#state.messages, mine, captainMessage(terminalId, 'captain', TEXTS.sent(label), sentAt + 1)],
    });
  }

  sendPrompt = async (terminalId: string, text: string): Promise<void> => {
    const prompt = text.trim();
    if (prompt === '') return;
    const sentAt = Date.now();
    // The prompt answers what was open when it was sent; a question the agent asks in reply stays open.
    const answered = latestOpenQuestion(this.#state.questions, terminalId);
    await client.promptTerminal(terminalId, prompt);
    const open = this.#state.questions.find(
      (question) => question.id === answered?.id && question.status === 'pending',
    );
    if (open !== undefined && this.#scopeId !== null) {
      // The prompt already reached the agent; a failed resolve only means the desktop still lists it.
      await this.#resolveAnswered(open).catch(() => {});
    }
    if (open !== undefined) this.#setQuestion(open.id, { status: 'answered', answer: prompt });
    this.#appendExchange(terminalId, prompt, sentAt);
  };

  answerQuestion = (questionId: string, decision: ProviderDecision, label = decision.action): Promise<void> =>
    this.#guarded(async () => {
      const question = this.#heldQuestion(questionId);
      this.#requireScope();
      await client.answerProviderEvent(question.eventId, decision);
      this.#settled.add(question.eventId);
      this.#setQuestion(questionId, { status: 'answered', answer: label });
    });

  replyToQuestion = async (questionId: string, text: string): Promise<void> => {
    const question = this.#state.questions.find((held) => held.id === questionId);
    const reply = text.trim();
    if (question === undefined || reply === '') return;
    if (question.blocking) throw new ControllerError(TEXTS.structuredOnly);
    const sentAt = Date.now();
    // When the write fails nothing reached the agent: the question stays pending and the error shows.
    await this.writeTerminal(question.terminalId, bracketedPasteInput(reply));
    if (this.#scopeId !== null) await this.#resolveAnswered(question);
    this.#setQuestion(questionId, { status: 'answered', answer: reply });
    this.#appendExchange(question.terminalId, reply, sentAt);
  };

  dismissQuestion = (questionId: string): Promise<void> =>
    this.#guarded(async () => {
      const question = this.#heldQuestion(questionId);
      if (this.#scopeId !== null) {
        await client.resolveProviderEvent(question.eventId, 'dismissed');
        this.#settled.add(question.eventId);
      }
      this.#setQuestion(questionId, { status: 'dismissed' });
    });

  installPlugin = async (provider: TerminalProviderWithSetup): Promise<TerminalSummary> => {
    if (!provider.installed) throw new ControllerError(TEXTS.notInstalled(provider.label));
    if (provider.pluginInstallCommand === null) throw new ControllerError(TEXTS.noSetup(provider.label));
    const terminal = await client.createSetupTerminal(this.#requireWorkspace(), provider.provider);
    this.#upsert(terminal);
    const followUps = provider.pluginInstallSteps.slice(1);
    if (provider.pluginInstallMode === 'provider-prompt' && followUps.length > 0) {
      const steps = followUps.map((step) => `${step.label}: ${step.input}`).join(' · ');
      this.#set({ messages: this.#say(terminal.id, TEXTS.followUp(steps)) });
    }
    return terminal;
  };
}
