// The words of the health-report log.
import { clockTime } from '../../dialogs/balancer.js';

const statusTexts = { sent: 'Принят', rejected: 'Отклонён', failed: 'Не дошёл', skipped: 'Не отправлялся' };
const netTexts = { wifi: 'Wi‑Fi', cellular: 'мобильная сеть', ethernet: 'кабель', other: 'другая сеть' };
const errorTexts = {
  timeout: 'не ответил',
  refused: 'отказ соединения',
  reset: 'соединение сброшено',
  tls: 'ошибка TLS',
  dns: 'адрес не найден',
  handshake: 'не договорились',
  no_traffic: 'нет данных',
  start_failed: 'проверка не запустилась',
  unsupported: 'не поддерживается',
  other: 'другая ошибка',
};
const formatTexts = { raw: 'ссылка', json: 'JSON' };

export const statusText = (status) => statusTexts[status] ?? status;
export const netText = (type) => netTexts[type] ?? type;
export const resultError = (code) => (code ? errorTexts[code] ?? code : 'другая ошибка');
export const formatText = (fmt) => formatTexts[fmt] ?? fmt;

export function reportsHead(log) {
  const every = Math.max(0, ...log.map((e) => Number(e.every) || 0));
  if (every > 0) {
    const minutes = Math.max(5, Math.round(every / 60));
    return `Панель просит отчёт раз в ${minutes} мин: программа проверяет все серверы подписки напрямую, мимо VPN, и отправляет итог. Видно только в Dev.`;
  }
  return 'Если панель подписки просит отчёты, программа сама проверяет все её серверы напрямую, мимо VPN, и отправляет итог. Видно только в Dev.';
}

const MONTHS = ['янв', 'фев', 'мар', 'апр', 'мая', 'июн', 'июл', 'авг', 'сен', 'окт', 'ноя', 'дек'];

export function entryTime(at) {
  const d = new Date(at);
  return `${d.getDate()} ${MONTHS[d.getMonth()]} ${clockTime(at)}`;
}

export function entryHead(e) {
  const results = e.results ?? [];
  const parts = [statusText(e.status) + (e.code ? ` · ${e.code}` : ''), e.sub || 'Подписка', entryTime(e.at)];
  let line = parts.join(' · ');
  if (e.manual) line += ' · вручную';
  if (e.host) line += ` · ${e.host}`;
  if (results.length > 0) line += ` · ${results.filter((r) => r.ok).length} из ${results.length} работают`;
  return line;
}

export function entryNote(e) {
  let note = e.note ?? '';
  if ((e.results ?? []).length === 0) return note;
  note += ` Интернет напрямую ${e.direct ? 'есть' : 'не открылся — панель не засчитает отказы'} · VPN ${e.vpn ? 'включён' : 'выключен'}`;
  if (e.netType) note += ` · ${netText(e.netType)}`;
  if (e.mode === 'whitelist') note += ' · сеть с белыми списками';
  if (e.foreignVpn) note += ' · интернет идёт через чужой VPN — панель не учтёт этот отчёт';
  if (e.ip) note += ` · IP ${e.ip}`;
  if (e.bytes > 0) note += ` · ${(e.bytes / 1024).toFixed(1).replace('.', ',')} КБ`;
  return `${note}.`;
}

export function resultLine(r) {
  const endpoints = (r.endpoints ?? []).join(', ');
  const outcome = r.ok ? (r.ms > 0 ? `${r.ms} мс` : 'работает') : resultError(r.err);
  return { format: formatText(r.fmt), name: r.name || '—', what: `${r.proto} · ${endpoints}`, outcome };
}
