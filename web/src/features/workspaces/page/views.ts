/** What the workspace page's main area shows. */
export type WorkspaceView =
  | { kind: 'home' }
  | { kind: 'inbox' }
  | { kind: 'connections' }
  | { kind: 'automations' }
  | { kind: 'dm' }
  | { kind: 'room'; roomId: string; title: string }
  | { kind: 'agent'; agentId: string; name: string }
  | { kind: 'terminals'; terminalId?: string; openNew?: boolean };

export type SectionName = 'inbox' | 'connections' | 'automations' | 'agents';

export const HOME_VIEW: WorkspaceView = { kind: 'home' };
