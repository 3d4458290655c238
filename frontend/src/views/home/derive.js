// What the home screen derives from the state object, computed once for the page.
import { computed, ref } from 'vue';
import { appState } from '../../shell/state.js';

// The screen's clock, moved on every second while the window is shown.
export const now = ref(Date.now());

export const conn = computed(() => appState.state?.conn ?? 'disconnected');
export const hasServers = computed(() => appState.subs.some((s) => s.servers.length > 0));
export const failed = computed(() => conn.value === 'disconnected' && (appState.fatal !== '' || (appState.state?.error ?? '') !== ''));
export const up = computed(() => conn.value === 'connected' || conn.value === 'reconnecting');
export const busy = computed(() => ['connecting', 'reconnecting', 'disconnecting'].includes(conn.value));

// The server with the key and its subscription, or null. A scan, not an index: a change of the
// list costs one pass over it for each key looked up, with nothing built for every server.
export function entryOf(key) {
  if (!key) return null;
  for (const sub of appState.subs) {
    const server = sub.servers.find((s) => s.key === key);
    if (server) return { server, sub };
  }
  return null;
}

export const selectedKey = computed(() => appState.settings?.selectedKey ?? '');
export const activeKey = computed(() => appState.state?.activeKey ?? '');
const selectedEntry = computed(() => entryOf(selectedKey.value));
const activeEntry = computed(() => entryOf(activeKey.value));

const shownEntry = computed(() => {
  if (conn.value !== 'disconnected' && activeEntry.value) return activeEntry.value;
  return selectedEntry.value;
});
export const shownServer = computed(() => shownEntry.value?.server ?? null);
export const selectedSub = computed(() => selectedEntry.value?.sub ?? null);

export const whitelistNet = computed(() => appState.netMode === 'whitelist');
export const anyRestricted = computed(() => appState.subs.some((s) => s.servers.some((v) => v.xdns)));
export const fit = computed(() => whitelistNet.value && anyRestricted.value && !!shownServer.value && !shownServer.value.xdns);

export const currentGroup = computed(
  () => shownEntry.value?.sub ?? appState.subs.find((s) => s.servers.length > 0) ?? appState.subs[0] ?? null,
);

export const splitOnly = computed(() => appState.settings?.splitMode === 'only' && (appState.settings?.splitApps ?? []).length > 0);
export const tunMode = computed(() => appState.settings?.mode === 'tun');

export const modeText = computed(() => {
  if (splitOnly.value) return 'Через VPN идут только выбранные программы';
  if (tunMode.value) return 'Через VPN идёт всё, включая игры';
  return 'Через VPN идут браузеры и программы';
});

export const heading = computed(() => {
  if (!hasServers.value) return 'Добавьте подписку';
  if (failed.value) return 'Не подключились';
  const words = {
    connecting: 'Подключаемся…',
    connected: 'Подключено',
    reconnecting: 'Переподключаемся…',
    disconnecting: 'Отключаемся…',
  };
  return words[conn.value] ?? 'VPN отключён';
});

// Seconds since the state's step last changed.
const stageSince = ref(Date.now());
export function noteStage() {
  stageSince.value = Date.now();
  now.value = stageSince.value;
}
export const stageSeconds = computed(() => Math.max(0, Math.floor((now.value - stageSince.value) / 1000)));

// The selected server while up, when the connection runs on another one and not by a fallback.
export const otherSelected = computed(() => {
  if (!up.value || appState.state?.fellBackFrom) return null;
  const key = selectedKey.value;
  if (!key || key === activeKey.value) return null;
  return selectedEntry.value?.server ?? null;
});
