// Mounts the page and starts it.
import { changeSetting, clipboardRead, clipboardWrite, confirm, openAddress, openAdd } from './actions.js';
import { api } from './api.js';
import { appState } from './state.js';
import { start } from './startup.js';
import { tip } from './tip.js';
import { toast } from './toasts.js';

export function startPage(app) {
  app.directive('tip', tip);
  app.mount('#app');
  // The page tests drive the shared toolkit through their fake host; the program's window has none.
  if (window.__fakeHost) {
    window.__fakeHost.page = { appState, api, changeSetting, clipboardRead, clipboardWrite, confirm, openAddress, openAdd, toast };
  }
  return start();
}
