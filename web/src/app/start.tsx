import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';

export const MISSING_ROOT = 'Desktop root element #root is missing from index.html';

export function start(doc: Document): void {
  const root = doc.getElementById('root');
  if (!root) throw new Error(MISSING_ROOT);
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
