// What each of the program's events does to the page's state.
import { openAdd } from './actions.js';
import { api } from './api.js';
import { onEvent } from './host.js';
import { appState, idleSpeed, subsList } from './state.js';
import { errorText, shownText } from './text.js';
import { toast } from './toasts.js';

const HISTORY_LENGTH = 40;

function onState(snapshot) {
  const before = appState.state?.conn;
  if (snapshot.conn !== 'connected') {
    appState.history = [];
    appState.speed = idleSpeed();
  }
  appState.state = snapshot;
  if (snapshot.conn === 'connected' && before !== 'connected' && appState.updateAfterVpn) {
    appState.updateAfterVpn = false;
    toast('VPN включён, скачиваем обновление');
    api.installUpdate().catch((e) => toast(errorText(e), 'error'));
  }
}

function onTraffic(traffic) {
  appState.traffic = traffic;
  appState.history = [...appState.history, traffic.down].slice(-HISTORY_LENGTH);
}

export function opensUpdateDialog(update, previousStatus) {
  if (update.status === previousStatus) return false;
  return update.status === 'ready' || (update.forced === true && update.status !== 'idle');
}

function onUpdate(update) {
  const previous = appState.update?.status;
  appState.update = update;
  appState.updateEvents += 1;
  if (opensUpdateDialog(update, previous)) appState.updateOpen = true;
}

const orEmptyList = (v) => v ?? [];
const orEmptyMap = (v) => v ?? {};

const handlers = {
  state: onState,
  settings(settings) {
    appState.settings = settings;
    appState.hwid = settings?.hwid ?? '';
  },
  toast: (text) => toast(errorText(text), 'error'),
  subs: (subs) => (appState.subs = subsList(subs)),
  pings: (pings) => (appState.pings = orEmptyMap(pings)),
  // One entry changes in place: a sweep sends one event a server, and each redraws the one row
  // that shows it, whatever the size of the table.
  ping: ({ key, result }) => (appState.pings[key] = result),
  pinging: (busy) => (appState.pinging = busy),
  traffic: onTraffic,
  speedtest: (speed) => (appState.speed = speed),
  balancer: (balancer) => (appState.balancer = balancer),
  routeHits: (hits) => (appState.routeHits = orEmptyMap(hits)),
  routesSync: (sync) => (appState.routeSync = sync),
  healthLog: (log) => (appState.healthLog = orEmptyList(log)),
  healthBusy: (busy) => (appState.healthBusy = busy),
  netmode: (mode) => (appState.netMode = mode),
  update: onUpdate,
  import: (address) => openAdd(address),
  picked: (name) => toast(`Выбрали ${shownText(name)} — сейчас он отвечает лучше всех`, 'ok'),
  fatal: (text) => (appState.fatal = text),
  alert: (text) => toast(errorText(text), 'error'),
};

// The "window" event belongs to the window-state tracking, which subscribes on its own.
export function subscribeEvents() {
  for (const [name, handle] of Object.entries(handlers)) onEvent(name, handle);
}
