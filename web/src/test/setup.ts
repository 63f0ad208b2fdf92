import '@testing-library/jest-dom/vitest';
import { cleanup } from '@testing-library/react';
import { afterEach } from 'vitest';
import { setBridge } from '../lib/ipc';

afterEach(() => {
  cleanup();
  setBridge(null);
  delete window.__ZENTRAVO_IPC__;
});

// jsdom has no layout; the router restores scroll positions after each navigation.
window.scrollTo = () => {};

// jsdom has no layout, so nothing it shows ever changes size.
if (typeof globalThis.ResizeObserver === 'undefined') {
  globalThis.ResizeObserver = class {
    observe() {}
    unobserve() {}
    disconnect() {}
  };
}
