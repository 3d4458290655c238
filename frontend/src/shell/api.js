// The page's names for the program's operations. Each operation is listed with the number of
// arguments it takes, so a call never sends more than the program accepts.
import { invoke } from './host.js';

export const operations = {
  Bootstrap: 0,
  UIReady: 0,
  Connect: 0,
  ConnectBest: 0,
  CheckConnection: 0,
  RunSpeedTest: 0,
  CancelSpeedTest: 0,
  ServerDetails: 1,
  Disconnect: 0,
  SelectServer: 1,
  AddSubscription: 1,
  RemoveSubscription: 1,
  MoveSubscription: 2,
  ToggleCollapsed: 1,
  RefreshSubscription: 1,
  PingAll: 1,
  CancelPing: 0,
  SetSetting: 2,
  SetSplit: 5,
  RunningApps: 0,
  PickApp: 0,
  ReturnToSelected: 0,
  NewHWID: 0,
  RefreshAll: 0,
  CheckUpdate: 0,
  InstallUpdate: 0,
  SkipUpdate: 0,
  Releases: 0,
  LogText: 0,
  UILog: 1,
  BalancerState: 0,
  ActiveConfig: 0,
  OpenLogs: 0,
  WindowMinimise: 0,
  WindowClose: 0,
  WindowState: 0,
  Quit: 0,
  RoutesInfo: 0,
  SyncRoutePacks: 0,
  SetRoutes: 1,
  CheckRouteSet: 1,
  CheckRouteSite: 1,
  HealthInfo: 0,
  SendHealthNow: 0,
  RouteDests: 3,
  GuardStatus: 0,
  InstallGuard: 0,
  RemoveGuard: 0,
  RepairTun: 0,
};

// Names that are not simply the operation's name with a lower-case first letter.
const renamed = {
  UIReady: 'uiReady',
  UILog: 'uiLog',
  NewHWID: 'newHwid',
  WindowMinimise: 'minimise',
  WindowClose: 'close',
};

export function pageName(operation) {
  return renamed[operation] ?? operation[0].toLowerCase() + operation.slice(1);
}

// Settings travel as text; a list or a record goes as its JSON text rather than as
// "[object Object]".
function settingText(value) {
  if (typeof value === 'string') return value;
  if (value !== null && typeof value === 'object') return JSON.stringify(value);
  return String(value);
}

const conversions = {
  SetSetting: (key, value) => [key, settingText(value)],
  PingAll: (address) => [address ?? ''],
};

function bind(operation, count) {
  const convert = conversions[operation];
  return (...args) => invoke(operation, convert ? convert(...args) : args.slice(0, count));
}

export const api = Object.fromEntries(
  Object.entries(operations).map(([op, count]) => [pageName(op), bind(op, count)]),
);
