// What the home screen's and the dialogs' browser suites share: the fixtures, the program's
// answers to the operations and a few lookups.
import { bootWith, fixture } from './kit/fixtures.mjs';
import { listSetup } from './kit/lists.mjs';
import { pageSuite } from './kit/suite.mjs';

export const subs = () => fixture('home/subs');
export const pings = () => fixture('home/pings');
export const DE = 'a1b2c3d4e5f60718';
export const FI = '1111222233334444';
export const connectedState = (changes = {}) => ({
  ...bootWith().state,
  conn: 'connected',
  activeKey: DE,
  activeName: '🇩🇪 Германия',
  connectedAt: Date.parse('2026-12-01T09:00:00Z'),
  exit: { ip: '203.0.113.7', countryCode: 'NL', location: 'Нидерланды, Амстердам' },
  ...changes,
});
export const homeBoot = (changes = {}) => bootWith({ subs: subs(), pings: pings(), ...changes });

// Operations answer as the program would: a selection is stored and sent back as "settings".
function programHandlers() {
  const fake = window.__fakeHost;
  const quiet = ['Connect', 'ConnectBest', 'Disconnect', 'PingAll', 'CancelPing', 'RunSpeedTest', 'CancelSpeedTest',
    'RemoveSubscription', 'MoveSubscription', 'ToggleCollapsed', 'RefreshSubscription'];
  for (const name of quiet) fake.handlers[name] = () => null;
  fake.handlers.SelectServer = (key) => {
    fake.boot.settings = { ...fake.boot.settings, selectedKey: key };
    fake.emit('settings', fake.boot.settings);
  };
  fake.handlers.LogText = () => 'строка журнала';
  fake.handlers.RefreshAll = () => 1;
}

// Opens a page whose operations answer as the program would; with options.list, its first
// subscription grown to that list (kit/lists.mjs) before a small one.
export function homeSuite() {
  const { withPage } = pageSuite();
  return ({ list, ...options }, test) => {
    const setup = list ? `(${programHandlers})();${listSetup(list)}` : programHandlers;
    return withPage({ setup, ...options }, test);
  };
}

export const text = (page, selector) => page.locator(selector).first().innerText();
export const visibleRows = (page) => page.locator('[data-test="server-row"]');
export const rowOf = (page, key) => page.locator(`[data-test="server-row"][data-key="${key}"]`);
export const toastTexts = (page) => page.locator('.toast .toast-text').allTextContents();
export const app = (page, fn, arg) => page.evaluate(fn, arg);

