// The page's terminals models, one per terminal scope and workspace, kept for as long as the terminal scope
// gate: a workspace page that is left for another screen and opened again finds its Captain chat, its
// handled questions and its drafts as they were.
import { TerminalsModel } from './terminalsModel';

export class TerminalModels {
  readonly #models = new Map<string, TerminalsModel>();
  readonly #create: () => TerminalsModel;

  constructor(create: () => TerminalsModel = () => new TerminalsModel()) {
    this.#create = create;
  }

  /** The model of one workspace in one scope; a scope never sees another's model. */
  modelFor(scopeId: string | null, workspaceId: string): TerminalsModel {
    const key = JSON.stringify([scopeId, workspaceId]);
    let model = this.#models.get(key);
    if (model === undefined) {
      model = this.#create();
      this.#models.set(key, model);
    }
    return model;
  }
}
