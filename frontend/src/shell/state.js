// The one reactive state object every screen reads and writes.
import { markRaw, reactive } from 'vue';

export const DEFAULT_NAME = 'Tarnwick Rarid';

export function idleSpeed() {
  return { status: 'idle', down: 0, up: 0, progress: 0, error: '' };
}

// The subscription views arrive whole with every change and the page never edits them: kept out
// of the deep reactivity, a list of 100,000 servers is read at the speed of plain objects, and
// only its replacement is watched.
export function subsList(subs) {
  return markRaw(subs ?? []);
}

export const appState = reactive({
  ready: false,
  bootFailed: false,
  version: '',
  channel: '',
  coreVersion: '',
  appName: DEFAULT_NAME,
  state: { conn: 'disconnected', stage: '', error: '' },
  settings: {},
  subs: subsList([]),
  pings: {},
  pinging: false,
  traffic: { up: 0, down: 0, totalUp: 0, totalDown: 0 },
  history: [],
  speed: idleSpeed(),
  netMode: '',
  detailsKey: '',
  subInfoUrl: '',
  devOpen: false,
  balancer: {},
  healthLog: [],
  healthBusy: false,
  view: 'home',
  settingsPage: 'main',
  routesScreen: 'main',
  // The site-rules screen the hit list was opened from, where going back returns.
  routesHitsFrom: 'main',
  routeHits: {},
  routeSync: null,
  modeAsk: '',
  updateAfterVpn: false,
  update: { status: 'idle', enabled: false },
  // How many "update" events have come: an answer read before the latest of them is older.
  updateEvents: 0,
  hwid: '',
  guard: { installed: false, compatible: false },
  fatal: '',
  toasts: [],
  confirm: null,
  addOpen: false,
  addPrefill: '',
  addError: '',
  addBusy: false,
  updateOpen: false,
  justUpdated: false,
  win: 'active',
});
