// The page's start: the start-up record, the events, and what the record asks to show first.
import { openAdd } from './actions.js';
import { api } from './api.js';
import { subscribeEvents } from './events.js';
import { appState, DEFAULT_NAME, subsList } from './state.js';
import { errorText } from './text.js';
import { toast } from './toasts.js';
import { startWindowTracking } from './window.js';

// The program counts only the first call; the later one covers a first call that got lost.
const UI_READY_REPEAT_MS = 1500;

// Settles once the first frame with the page's content, its screens or its failure text, has
// been drawn: what the first look can do without waits for it and keeps out of the program's
// start.
let firstFrameDrawn;
export const afterFirstFrame = new Promise((resolve) => {
  firstFrameDrawn = resolve;
});

function applyBoot(boot) {
  appState.version = boot.version ?? '';
  appState.channel = boot.channel ?? '';
  appState.appName = boot.appName || DEFAULT_NAME;
  appState.coreVersion = boot.coreVersion ?? '';
  appState.state = boot.state ?? appState.state;
  appState.settings = boot.settings ?? {};
  appState.subs = subsList(boot.subs);
  appState.pings = boot.pings ?? {};
  appState.update = boot.update ?? appState.update;
  appState.hwid = boot.hwid ?? '';
  appState.guard = boot.guard ?? appState.guard;
  appState.fatal = boot.fatal ?? '';
  appState.justUpdated = boot.justUpdated === true;
  appState.netMode = boot.netMode ?? '';
}

function announceUpdate(boot) {
  if (boot.updateFailure) {
    toast(`Обновление до ${boot.updateFailure.version} не установилось — работает прежняя версия`, 'error');
  } else if (boot.justUpdated) {
    toast(`Обновлено до версии ${boot.version}`, 'ok');
  }
  const update = appState.update;
  if (update.status === 'ready' || (update.forced === true && update.status === 'available')) {
    appState.updateOpen = true;
  }
}

function signalReady() {
  const call = () => api.uiReady().catch(() => {});
  requestAnimationFrame(call);
  setTimeout(call, UI_READY_REPEAT_MS);
}

export async function start() {
  try {
    const boot = await api.bootstrap();
    if (!boot || typeof boot !== 'object') throw 'программа не прислала данных для запуска';
    applyBoot(boot);
    subscribeEvents();
    startWindowTracking(boot.window);
    if (boot.pendingImport) openAdd(boot.pendingImport);
    announceUpdate(boot);
    appState.ready = true;
    signalReady();
  } catch (e) {
    appState.fatal = `Программа не смогла запуститься: ${errorText(e)}`;
    appState.bootFailed = true;
  }
  // Frame callbacks run in the order asked, so the frame that signals ready has run before the
  // next one settles this.
  requestAnimationFrame(() => requestAnimationFrame(() => firstFrameDrawn()));
}
