// Escape and Backspace go back one step; the browser's context menu shows only where text can be
// copied or typed.
import { appState } from './state.js';
import { openModals } from './modals.js';

const routesBack = { edit: 'all', pack: 'all', all: 'main' };

function isTextField(el) {
  return !!el?.closest?.('input, textarea, [contenteditable="true"]');
}

function goBack() {
  if (appState.view === 'settings' && appState.settingsPage === 'routes' && appState.routesScreen !== 'main') {
    const screen = appState.routesScreen;
    appState.routesScreen = screen === 'hits' ? appState.routesHitsFrom : routesBack[screen] ?? 'main';
  } else if (appState.view === 'settings' && appState.settingsPage !== 'main') {
    appState.settingsPage = 'main';
  } else {
    appState.view = 'home';
  }
}

export function onBackKey(event) {
  if (event.key !== 'Escape' && event.key !== 'Backspace') return;
  if (event.ctrlKey || event.altKey || event.metaKey) return;
  if (appState.view === 'home' || openModals.count > 0) return;
  if (isTextField(document.activeElement)) {
    if (event.key === 'Escape') document.activeElement.blur();
    return;
  }
  event.preventDefault();
  goBack();
}

export function onContextMenu(event) {
  if (isTextField(event.target) || event.target?.closest?.('.selectable')) return;
  event.preventDefault();
}
