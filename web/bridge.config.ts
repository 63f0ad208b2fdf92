import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

// The page bridge, built apart from the page: the desktop injects it as one classic script before any of
// the page's own, so it comes out as a single self-contained function with nothing to load at run time.
// The desktop's build gives the output folder; a build by hand lands in dist/bridge.
export default defineConfig({
  publicDir: false,
  logLevel: 'warn',
  build: {
    outDir: 'dist/bridge',
    emptyOutDir: true,
    // The desktop's web view is WebKitGTK's, far newer than this; nothing in the script needs lowering.
    target: 'es2020',
    // Kept readable: a person debugging the page sees the script as it was written.
    minify: false,
    lib: {
      entry: fileURLToPath(new URL('src/bridge/bridgeScript.ts', import.meta.url)),
      formats: ['iife'],
      // Required for the format; the script exports nothing, so no global of this name is made.
      name: 'zentravoBridge',
      fileName: () => 'bridge.js',
    },
  },
});
