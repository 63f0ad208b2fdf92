import '@testing-library/jest-dom/vitest';
import { cleanup } from '@testing-library/react';
import { afterEach } from 'vitest';
import { setBridge } from '../lib/ipc';

afterEach(() => {
  cleanup();
  setBridge(null);
  delete window.__ZENTRAVO_IPC__;
});
