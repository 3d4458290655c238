// What a server row shows beside its name: the rate word and its tone, or nothing.
import { appState } from '../../shell/state.js';
import { activeKey, conn, failed, selectedKey, whitelistNet } from './derive.js';
import { latencyOf } from './words.js';

export function isActive(key) {
  return conn.value !== 'disconnected' && key === activeKey.value;
}

export function isDead(server, ping) {
  if (failed.value && !appState.fatal && server.key === selectedKey.value) return true;
  if (conn.value === 'connected' && server.name === appState.state?.fellBackFrom) return true;
  return !!ping?.error && !ping.pending;
}

export function rateOf(server, ping) {
  if (ping?.pending) return { spin: true };
  const active = isActive(server.key);
  const dead = isDead(server, ping);
  if (server.xdns && whitelistNet.value && !active && !dead) return { text: 'работает в этой сети', tone: 'ok' };
  if (active && conn.value === 'reconnecting') return { text: 'нет связи', tone: 'mid' };
  if (active && appState.state?.shaky) return { text: 'проверяем', tone: 'mid' };
  if (active) return { text: 'подключено', tone: 'live' };
  if (dead) return { text: 'не отвечает', tone: 'bad' };
  if (!ping?.ms) return null;
  const { word, tone } = latencyOf(ping.ms);
  return { text: `${word} ${ping.ms} мс`, tone };
}

export function rowTip(server, ping) {
  const parts = [];
  if (appState.settings?.showTech) parts.push(server.line + (server.balancer ? ' · балансировщик' : ''));
  if (server.xdns) parts.push('для сетей с ограничениями');
  if (ping?.exitLocation) parts.push(`выход: ${ping.exitLocation}`);
  return parts.join('\n');
}

// Counts the redraws of the list's rows ("rowRenders") and grids ("gridRenders") for the page
// tests, which check that one ping redraws one row and no grid.
export function noteRender(counter) {
  if (window.__fakeHost) window.__fakeHost[counter] = (window.__fakeHost[counter] ?? 0) + 1;
}
