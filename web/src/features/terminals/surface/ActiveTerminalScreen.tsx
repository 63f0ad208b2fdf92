import { useNavigate } from '@tanstack/react-router';
import { useEffect, useState } from 'react';
import { TopBar } from '../../../components/TopBar';
import { isDesktop } from '../../../lib/ipc';
import { homeDir } from '../../../lib/plugins/path';
import { useTerminalsController } from '../useTerminalsController';
import { ActiveTerminalWorkspace } from './ActiveTerminalWorkspace';

/** One terminal of a workspace, opened on its own page. */
export function ActiveTerminalScreen({ workspaceId, terminalId }: { workspaceId: string; terminalId: string }) {
  const controller = useTerminalsController(workspaceId);
  const navigate = useNavigate();
  const [home, setHome] = useState<string | null>(null);

  useEffect(() => {
    if (!isDesktop()) return;
    let live = true;
    homeDir().then(
      (dir) => live && setHome(dir),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  const terminal = controller.terminals.find((t) => t.id === terminalId);
  const toWorkspace = () => void navigate({ to: '/workspace/$jamId', params: { jamId: workspaceId } });

  return (
    <div data-testid="active-terminal-screen" className="flex min-h-0 flex-1 flex-col bg-page">
      <TopBar>
        <h1 className="truncate text-sm font-semibold">{terminal?.title ?? workspaceId}</h1>
      </TopBar>
      {controller.error !== null && (
        <p role="alert" data-testid="terminal-error" className="px-4 py-2 text-sm text-[#FF9A9A]">
          {controller.error}
        </p>
      )}
      {terminal && (
        <ActiveTerminalWorkspace
          terminal={terminal}
          controller={controller}
          homeDirectory={home}
          onBack={toWorkspace}
          onNew={toWorkspace}
        />
      )}
    </div>
  );
}
