// Changing what goes through the VPN, from the home menu and the settings page alike: the tunnel
// needs a usable helper, and every change that could break the connection asks first (the
// question is drawn on the home view).
import { askGuard, guardUsable } from '../dialogs/guard.js';
import { changeSetting } from '../shell/actions.js';
import { appState } from '../shell/state.js';
import { toast } from '../shell/toasts.js';

const connOf = () => appState.state?.conn ?? 'disconnected';

export function currentMode() {
  return appState.settings?.mode === 'tun' ? 'tun' : 'proxy';
}

export async function chooseMode(mode) {
  if (mode === currentMode()) return;
  if (mode === 'tun' && !guardUsable()) {
    askGuard('tun');
    return;
  }
  if (mode === 'proxy' && connOf() === 'disconnected') {
    await changeSetting('mode', 'proxy');
    return;
  }
  appState.modeAsk = mode;
}

// "Переключить" in the question; the program itself reconnects in the new mode.
export async function applyMode() {
  const mode = appState.modeAsk;
  appState.modeAsk = '';
  const wasConnected = connOf() === 'connected';
  if ((await changeSetting('mode', mode)) && wasConnected) toast('Переподключаемся в новом режиме');
}
