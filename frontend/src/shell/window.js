// Which state the window is in: the program's word for it while that can be trusted, the
// document's own focus and visibility otherwise.
import { api } from './api.js';
import { hasHost, onEvent } from './host.js';
import { appState } from './state.js';

let native = 'active';
let trusted = true;

function fromFocus() {
  if (document.hidden) return 'hidden';
  return document.hasFocus() ? 'active' : 'inactive';
}

function computed() {
  if (document.hidden) return 'hidden';
  if (hasHost() && trusted) return native;
  return fromFocus();
}

function show(state) {
  appState.win = state;
  document.documentElement.classList.toggle('win-hidden', state === 'hidden');
}

async function ask() {
  try {
    native = await api.windowState();
    show(computed());
  } catch {
    show(fromFocus());
  }
}

// Some window systems keep calling a shown window hidden; a press proves it is shown.
async function onPress() {
  if (appState.win !== 'hidden' || document.hidden) return;
  native = 'active';
  show('active');
  try {
    const answer = await api.windowState();
    if (answer === 'hidden') trusted = false;
    else native = answer;
  } catch {
    // The press already told the page what it needs.
  }
  show(computed());
}

export function startWindowTracking(initial) {
  native = initial || 'active';
  show(computed());
  onEvent('window', (state) => {
    native = state;
    show(computed());
  });
  window.addEventListener('focus', ask);
  window.addEventListener('blur', ask);
  document.addEventListener('visibilitychange', ask);
  window.addEventListener('pointerdown', onPress, true);
  window.addEventListener('keydown', onPress, true);
}
