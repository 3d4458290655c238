// Mounts the page and starts it.
import { appState } from './state.js';
import { start } from './startup.js';
import { tip } from './tip.js';

export function startPage(app) {
  app.directive('tip', tip);
  app.mount('#app');
  // The page tests read the state through their fake host; the program's window has none.
  if (window.__fakeHost) window.__fakeHost.appState = appState;
  return start();
}
