// Stand-in until the live terminal view lands: the slot the terminals view fills when one terminal is chosen.
export interface ActiveTerminalProps {
  terminalId: string;
  workspaceId: string;
}

export function ActiveTerminal({ terminalId }: ActiveTerminalProps) {
  return <div data-testid="active-terminal" data-terminal-id={terminalId} className="flex-1" />;
}
