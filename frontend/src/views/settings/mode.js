// Changing what goes through the VPN: the tunnel needs a usable helper, and every change that
// could break the connection asks first (the question is drawn on the home view).
import { askGuard, guardUsable } from '../../dialogs/guard.js';
import { changeSetting } from '../../shell/actions.js';
import { appState } from '../../shell/state.js';

export function currentMode() {
  return appState.settings.mode === 'tun' ? 'tun' : 'proxy';
}

export async function chooseMode(mode) {
  if (mode === currentMode()) return;
  if (mode === 'tun' && !guardUsable()) {
    askGuard('tun');
    return;
  }
  if (mode === 'proxy' && appState.state.conn === 'disconnected') {
    await changeSetting('mode', 'proxy');
    return;
  }
  appState.modeAsk = mode;
}
