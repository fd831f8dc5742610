// The base sheet comes first, so a component's own rules win over the shared ones.
import './index.css';
import { QueryClientProvider } from '@tanstack/react-query';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { installLinkOpener } from './bridge/plugins';
import { AppRoot } from './frame/AppRoot';
import { queryClient } from './ipc/queryClient';
import { interfaceStore } from './store';
import { narrowFontStack } from './theme/fontStack';

installLinkOpener();
// Before the first render, so the first view's text finds its font at once.
narrowFontStack('--font-sans');

if (__CORVANE_FAKE__) {
  // The browser tests drive and inspect the store directly.
  (window as unknown as { __corvaneStore: typeof interfaceStore }).__corvaneStore = interfaceStore;
}

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <QueryClientProvider client={queryClient}>
      <AppRoot />
    </QueryClientProvider>
  </StrictMode>,
);
