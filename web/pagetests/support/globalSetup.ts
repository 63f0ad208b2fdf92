// Builds the bundle once for the whole page-test run, unless the run is pointed at a bundle that was
// already built (the CMake build leaves one in its build tree).
import { build } from 'vite';
import { fileURLToPath } from 'node:url';

export default async function setup(): Promise<void> {
  if (process.env.ZENTRAVO_PAGETEST_DIST) return;
  await build({
    configFile: fileURLToPath(new URL('../../vite.config.ts', import.meta.url)),
    logLevel: 'warn',
  });
}
