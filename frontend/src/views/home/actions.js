// What the home screen's buttons do.
import { reactive, watch } from 'vue';
import { changeSetting, confirm, openAddress } from '../../shell/actions.js';
import { ACCOUNT_URL, webAddress } from '../../shell/addresses.js';
import { api } from '../../shell/api.js';
import { appState } from '../../shell/state.js';
import { errorText, plural } from '../../shell/text.js';
import { toast } from '../../shell/toasts.js';
import { askGuard } from '../../dialogs/guard.js';
import { pasteAdd } from '../../dialogs/paste.js';
import { activeKey, conn, failed, fit, hasServers } from './derive.js';

// Runs an operation, showing its failure as an error toast.
export async function run(operation, ...args) {
  try {
    return await operation(...args);
  } catch (e) {
    toast(errorText(e), 'error');
    return undefined;
  }
}

export const connect = () => run(api.connect);
export const connectBest = () => run(api.connectBest);

// An outdated helper is offered its update once a page load, on the first press that would
// start the tunnel; later presses connect with the helper as it is.
let outdatedAsked = false;

function offerHelperUpdate() {
  if (outdatedAsked || appState.settings?.mode !== 'tun' || appState.guard?.outdated !== true) return false;
  outdatedAsked = true;
  askGuard('tun');
  return true;
}

export function pressMain() {
  if (!hasServers.value) return pasteAdd();
  if (conn.value === 'disconnected' && offerHelperUpdate()) return undefined;
  if (conn.value === 'disconnected') return fit.value && !failed.value ? connectBest() : connect();
  return run(api.disconnect);
}

export function openAccount(sub) {
  openAddress(webAddress(sub?.info?.webPageUrl) || ACCOUNT_URL);
}

const CHECK_FADE_MS = 6000;
const CHECK_FAST_MS = 400;

// The connection check: one at a time, its answer dropped once the state left "connected".
export const check = reactive({ running: false, result: null });
let fadeTimer = null;

function showCheck(result) {
  clearTimeout(fadeTimer);
  check.result = result;
  if (result.kind !== 'bad') fadeTimer = setTimeout(() => (check.result = null), CHECK_FADE_MS);
}

export async function checkConnection() {
  if (check.running) return;
  check.running = true;
  let answer = null;
  try {
    answer = await api.checkConnection();
  } catch {
    answer = null;
  }
  check.running = false;
  if (conn.value !== 'connected') return;
  if (!answer?.ok) showCheck({ kind: 'bad', tone: 'warn', text: 'Через этот сервер сайты не открываются' });
  else if (answer.ms <= CHECK_FAST_MS) showCheck({ kind: 'ok', tone: 'ok', text: 'Всё в порядке, сайты открываются' });
  else showCheck({ kind: 'slow', tone: 'warn', text: 'Сайты открываются, но медленно' });
}

watch(conn, (value) => {
  if (value === 'connected') return;
  clearTimeout(fadeTimer);
  check.result = null;
});

export const busyActions = reactive({ refreshAll: false, returning: false });

export async function refreshAll() {
  if (busyActions.refreshAll) return;
  busyActions.refreshAll = true;
  try {
    const count = await api.refreshAll();
    if (count > 0) toast('Список серверов обновлён. Попробуйте подключиться', 'ok');
    else toast('Обновить список не удалось. Проверьте интернет', 'error');
  } catch {
    toast('Обновить список не удалось. Проверьте интернет', 'error');
  } finally {
    busyActions.refreshAll = false;
  }
}

function returned() {
  return conn.value === 'connected' && !appState.state?.fellBackFrom && activeKey.value === appState.settings?.selectedKey;
}

export async function returnToSelected() {
  if (busyActions.returning) return;
  busyActions.returning = true;
  try {
    const answer = String((await api.returnToSelected()) ?? '');
    // A return that already happened while the answer travelled is on screen: "Возвращаемся на…"
    // would tell of it as still to come.
    if (!returned()) toast(answer);
  } catch (e) {
    toast(errorText(e));
  } finally {
    busyActions.returning = false;
  }
}

// Runs an operation for its effect: whether it held, a failure shown as an error toast.
export async function attempt(operation, ...args) {
  try {
    await operation(...args);
    return true;
  } catch (e) {
    toast(errorText(e), 'error');
    return false;
  }
}

export const refreshSub = (url) => attempt(api.refreshSubscription, url);

export function removalText(sub) {
  const n = sub.servers.length;
  let text = `${n} ${plural(n, 'сервер пропадёт', 'сервера пропадут', 'серверов пропадут')} из списка.`;
  if (conn.value !== 'disconnected' && sub.servers.some((s) => s.key === activeKey.value)) text += ' VPN отключится.';
  if (!sub.local) text += '\nВернуть подписку можно ссылкой из личного кабинета.';
  return text;
}

export function askRemove(sub) {
  confirm({
    title: `Удалить «${sub.title}»?`,
    text: removalText(sub),
    ok: 'Удалить',
    cancel: 'Оставить',
    danger: true,
    run: () => run(api.removeSubscription, sub.url),
  });
}

export async function backToProxy() {
  if (await changeSetting('mode', 'proxy')) await connect();
}
