// Placeholder until the devices screen lands.
import { TopBar } from '../../components/TopBar';

export function DevicesScreen() {
  return (
    <div data-testid="devices-screen" className="flex flex-1 flex-col bg-page">
      <TopBar>
        <h1 className="text-sm font-semibold">Devices</h1>
      </TopBar>
    </div>
  );
}
