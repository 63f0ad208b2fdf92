import { useNavigate } from '@tanstack/react-router';
import { useState } from 'react';
import { errorText } from '../../lib/ipc';
import { useEnvironment } from '../environments/EnvironmentProvider';
import { runWithTerminalTransition } from '../terminals/terminalTransition';
import { useChannel } from './ChannelProvider';
import type { ChannelPointer } from './channels';

/**
 * Following another channel, and with it the backend the channel recommends unless the person opts out.
 * A failure goes to `notify`; success leaves for the sign-in screen, which forwards a signed-in user.
 */
export function useChannelSwitch(notify: (notice: string | null) => void) {
  const channels = useChannel();
  const environment = useEnvironment();
  const navigate = useNavigate();
  const [alsoSwitchBackend, setAlsoSwitchBackend] = useState(true);
  const [switching, setSwitching] = useState<string | null>(null);

  const switchTo = async (pointer: ChannelPointer) => {
    notify(null);
    setSwitching(pointer.channel);
    try {
      const recommended = pointer.recommendedEnvironment;
      if (recommended && alsoSwitchBackend && recommended !== environment.selection.preset) {
        const ran = await runWithTerminalTransition('switch environments', async () => {
          await channels.switchChannel(pointer.channel);
          if (recommended === 'test') await environment.setSelection({ preset: 'test' });
        });
        if (!ran) return;
      } else {
        await channels.switchChannel(pointer.channel);
      }
      // The sign-in screen forwards a signed-in user to the workspaces.
      await navigate({ to: '/login', replace: true });
    } catch (error) {
      notify(errorText(error));
    } finally {
      setSwitching(null);
    }
  };

  return { switching, alsoSwitchBackend, setAlsoSwitchBackend, switchTo };
}
