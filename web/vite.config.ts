import { execFileSync } from 'node:child_process';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

// The commit being built, unless the builder names one; a build outside a checkout has none.
function headSha(): string {
  if (process.env.ZENTRAVO_DESKTOP_HEAD_SHA !== undefined) return process.env.ZENTRAVO_DESKTOP_HEAD_SHA;
  try {
    return execFileSync('git', ['rev-parse', 'HEAD'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
  } catch {
    return '';
  }
}

// The raw texts of the build-time settings; src/lib/buildSettings.ts applies their rules.
const buildSettings = {
  DEFAULT_ENVIRONMENT: process.env.ZENTRAVO_DEFAULT_ENVIRONMENT,
  DESKTOP_LINE: process.env.ZENTRAVO_DESKTOP_LINE,
  DESKTOP_HEAD_SHA: headSha(),
  DOWNLOAD_BASE_URL: process.env.ZENTRAVO_DOWNLOAD_BASE_URL,
  UPDATER_DISABLED: process.env.ZENTRAVO_UPDATER_DISABLED,
};

export default defineConfig({
  plugins: [react()],
  define: { __BUILD_SETTINGS__: JSON.stringify(buildSettings) },
  // The page is served from the root of the app's own scheme, so absolute /assets/ paths resolve.
  base: '/',
  server: { port: 1420, strictPort: true },
  build: {
    // The policy admits scripts only from the asset table; the preload polyfill would be an inline script.
    modulePreload: { polyfill: false },
    // Every font subset must ship as its own file; a small one inlined as data: would drop out of the table.
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        // The UI library in a module of its own, which the page preloads beside the main one.
        manualChunks(id) {
          if (/\/node_modules\/(react|react-dom|scheduler)\//.test(id)) return 'framework';
          return undefined;
        },
      },
      onwarn(warning, warn) {
        // zod ships explanatory comments beside its pure annotations; rollup only notes that it drops them.
        if (warning.code === 'INVALID_ANNOTATION' && warning.id?.includes('/node_modules/zod/')) return;
        warn(warning);
      },
    },
  },
  test: {
    environment: 'jsdom',
    setupFiles: ['./src/test/setup.ts'],
    include: ['src/**/*.test.{ts,tsx}'],
  },
});
