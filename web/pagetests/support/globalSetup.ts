// Builds the bundle once for the whole page-test run, unless the run is pointed at a bundle that was
// already built (the CMake build leaves one in its build tree).
import { build } from 'vite';
import { fileURLToPath } from 'node:url';

export default async function setup(): Promise<void> {
  if (process.env.ZENTRAVO_PAGETEST_DIST) return;
  // Vitest runs with NODE_ENV=test, and Vite builds whatever NODE_ENV names: a development React, whose
  // strict mode mounts every effect twice (terminals attach twice). The tests drive what ships instead.
  const runner = process.env.NODE_ENV;
  process.env.NODE_ENV = 'production';
  try {
    await build({
      configFile: fileURLToPath(new URL('../../vite.config.ts', import.meta.url)),
      mode: 'production',
      logLevel: 'warn',
    });
  } finally {
    if (runner === undefined) delete process.env.NODE_ENV;
    else process.env.NODE_ENV = runner;
  }
}
