import { useEffect, useState, useSyncExternalStore } from 'react';
import { z } from 'zod';
import { readBuildSettings } from '../../lib/buildSettings';
import { createFileStore } from '../../lib/fileStore';
import { invoke, isDesktop, listen } from '../../lib/ipc';
import { relaunch } from '../../lib/plugins/process';
import { beginRestartTransition, cancelTransitionHold } from '../terminals/terminalTransition';
import { useChannel, useChannelSignals } from './ChannelProvider';
import { UPDATES_FILE, updateProgressSchema } from './channels';
import { fetchChannelPointer } from './downloadServer';
import { UpdateChecker as Checker } from './updateChecker';
import { UpdateToast } from './UpdateToast';

const channelUpdate = z.looseObject({ version: z.string() }).nullable();
const installedVersion = z.string().nullable();

/** Keeps the app on its channel's head; only the desktop updates itself, and only builds that allow it. */
/**
 * Relaunches into the installed update once running terminals may stop. The reservation is never
 * finalized: a relaunch ends this process, and a refused relaunch gives the reservation back.
 */
async function restartToFinishUpdating(): Promise<boolean> {
  const hold = await beginRestartTransition('restart to finish updating');
  if (hold === null) return false;
  try {
    await relaunch();
  } catch (error) {
    await cancelTransitionHold(hold).catch(() => {});
    throw error;
  }
  return true;
}

export function UpdateChecker() {
  if (!isDesktop() || readBuildSettings().updaterDisabled) return null;
  return <DesktopUpdateChecker />;
}

function DesktopUpdateChecker() {
  const channels = useChannel();
  const signals = useChannelSignals();
  const [checker] = useState(
    () =>
      new Checker({
        storage: createFileStore(UPDATES_FILE),
        signals,
        downloadBaseUrl: channels.downloadBaseUrl,
        lookupPointer: (base, channel) => fetchChannelPointer(base, channel),
        checkUpdate: (baseUrl, channel) => invoke('check_channel_update', { baseUrl, channel }, channelUpdate),
        installUpdate: (baseUrl, channel) => invoke('install_channel_update', { baseUrl, channel }, installedVersion),
        listenProgress: (handler) => listen('desktop-update://progress', handler, updateProgressSchema),
        restart: restartToFinishUpdating,
      }),
  );

  useEffect(() => {
    checker.start();
    return () => checker.stop();
  }, [checker]);

  const { ready, line, runningVersion } = channels;
  useEffect(() => {
    if (ready) checker.identify(line, runningVersion);
  }, [checker, ready, line, runningVersion]);

  useEffect(() => {
    const onFocus = () => void checker.check('focus');
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, [checker]);

  const state = useSyncExternalStore(checker.subscribe, checker.getState);
  return (
    <UpdateToast
      state={state}
      onRestartNow={() => void checker.restartNow()}
      onRetry={() => void checker.retry()}
      onDismiss={checker.dismiss}
    />
  );
}
