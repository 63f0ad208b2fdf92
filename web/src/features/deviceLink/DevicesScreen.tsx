import { useRouter } from '@tanstack/react-router';
import { Button } from '../../components/Button';
import { TopBar } from '../../components/TopBar';
import { DeviceSettings } from './DeviceSettings';

/** The "/settings/devices" route. */
export function DevicesScreen() {
  const router = useRouter();
  return (
    <div data-testid="devices-screen" className="flex min-h-0 flex-1 flex-col bg-page">
      <TopBar>
        <Button variant="ghost" size="sm" onClick={() => router.history.back()} data-testid="devices-back">
          ← Back
        </Button>
      </TopBar>
      <main className="flex-1 overflow-y-auto p-6">
        <DeviceSettings />
      </main>
    </div>
  );
}
