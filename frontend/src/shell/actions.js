// Small actions the screens share: setting changes, the clipboard, opening addresses, the
// add dialog and the confirmation question.
import { api } from './api.js';
import { hostClipboardRead, hostClipboardWrite, hostOpenURL } from './host.js';
import { isWebAddress } from './addresses.js';
import { appState } from './state.js';
import { errorText } from './text.js';
import { toast } from './toasts.js';

export async function changeSetting(key, value) {
  try {
    appState.settings = await api.setSetting(key, value);
    return true;
  } catch (e) {
    toast(errorText(e), 'error');
    return false;
  }
}

export async function clipboardRead() {
  try {
    return await hostClipboardRead();
  } catch {
    return '';
  }
}

// Whether the text reached the clipboard. A refusal is silent: the caller only leaves out its
// "скопирован".
export async function clipboardWrite(text) {
  try {
    await hostClipboardWrite(text);
    return true;
  } catch {
    return false;
  }
}

export function openAddress(url) {
  if (!isWebAddress(url)) return;
  hostOpenURL(url).catch(() => {});
}

export function openAdd(prefill) {
  appState.addPrefill = prefill;
  appState.addError = '';
  appState.addOpen = true;
}

export function confirm({ title, text, ok, cancel = 'Отмена', danger = false, run }) {
  appState.confirm = { title, text, ok, cancel, danger, run };
}
