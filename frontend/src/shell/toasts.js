// Toasts: one of a text and kind at a time; info and ok ones leave by themselves.
import { appState } from './state.js';

const TOAST_LIFETIME_MS = 6000;

let lastId = 0;

export function closeToast(id) {
  const at = appState.toasts.findIndex((t) => t.id === id);
  if (at >= 0) appState.toasts.splice(at, 1);
}

export function toast(text, kind = 'info') {
  if (appState.toasts.some((t) => t.text === text && t.kind === kind)) return;
  const id = ++lastId;
  appState.toasts.push({ id, text, kind });
  if (kind !== 'error') setTimeout(() => closeToast(id), TOAST_LIFETIME_MS);
}
