// The Guard question and the functions around the helper service: the kill switch, the install
// asked for by another screen and the removal.
import { reactive } from 'vue';
import { api } from '../shell/api.js';
import { changeSetting, confirm } from '../shell/actions.js';
import { appState } from '../shell/state.js';
import { errorText } from '../shell/text.js';
import { toast } from '../shell/toasts.js';
import { chooseMode } from '../views/mode.js';

// then: what a good install goes on to do, "kill" (store the kill switch) or "tun" (the mode change).
export const guardAsk = reactive({ ask: false, busy: false, error: '', then: 'kill' });

export function guardUsable() {
  return appState.guard?.installed === true && appState.guard?.compatible === true;
}

export function askGuard(then) {
  guardAsk.then = then;
  guardAsk.error = '';
  guardAsk.ask = true;
}

export async function switchKill(on) {
  if (on && !guardUsable()) {
    askGuard('kill');
    return;
  }
  const stored = await changeSetting('killSwitch', on);
  if (stored && appState.state.conn === 'connected') {
    toast(on ? 'Переподключаемся, чтобы включить блокировку' : 'Переподключаемся, чтобы снять блокировку');
  }
}

export async function installFromQuestion() {
  guardAsk.busy = true;
  guardAsk.error = '';
  try {
    appState.guard = await api.installGuard();
  } catch (e) {
    guardAsk.error = errorText(e);
    return;
  } finally {
    guardAsk.busy = false;
  }
  guardAsk.ask = false;
  if (guardAsk.then === 'tun') {
    await chooseMode('tun');
  } else if (await changeSetting('killSwitch', true)) {
    toast('Блокировка включена', 'ok');
  }
}

async function removeNow() {
  try {
    appState.guard = await api.removeGuard();
    toast('Помощник удалён', 'ok');
  } catch (e) {
    toast(errorText(e), 'error');
    try {
      appState.guard = await api.guardStatus();
    } catch {
      // The status stays as it was; the toast already told of the failure.
    }
  }
}

export function askRemoveGuard() {
  confirm({
    title: 'Удалить системного помощника?',
    text: '«Интернет только через VPN» и режим «Всё, включая игры» выключатся. Система спросит пароль администратора.',
    ok: 'Удалить',
    cancel: 'Оставить',
    danger: true,
    run: removeNow,
  });
}
