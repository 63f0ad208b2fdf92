import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  plugins: [react()],
  // The page is served from the root of the app's own scheme, so absolute /assets/ paths resolve.
  base: '/',
  server: { port: 1420, strictPort: true },
  build: {
    // The policy admits scripts only from the asset table; the preload polyfill would be an inline script.
    modulePreload: { polyfill: false },
    // Every font subset must ship as its own file; a small one inlined as data: would drop out of the table.
    assetsInlineLimit: 0,
    rollupOptions: {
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
  },
});
