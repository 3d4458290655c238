// The site-rules page's words: actions, hit counts and the catalogue status line.
import { plural } from '../../shell/text.js';

export const ACTIONS = [
  { id: 'direct', label: 'Без VPN', lower: 'без VPN', icon: 'shield-off' },
  { id: 'block', label: 'Не открывать', lower: 'не открываются', icon: 'ban' },
  { id: 'vpn', label: 'Через VPN', lower: 'через VPN', icon: 'shield-check' },
];

export function actionOf(id) {
  return ACTIONS.find((a) => a.id === id) ?? ACTIONS[0];
}

// Thousands apart by a narrow no-break space.
export function grouped(n) {
  return String(Math.trunc(n)).replace(/\B(?=(\d{3})+(?!\d))/g, '\u202f');
}

export const timesWord = (n) => plural(n, 'раз', 'раза', 'раз');

export function hitText(n) {
  return `сработало ${grouped(n)} ${timesWord(n)}`;
}

const MONTHS = ['января', 'февраля', 'марта', 'апреля', 'мая', 'июня', 'июля', 'августа', 'сентября', 'октября', 'ноября', 'декабря'];

const two = (n) => String(n).padStart(2, '0');

export function whenText(ms, now = Date.now()) {
  const at = new Date(ms);
  const clock = `${two(at.getHours())}:${two(at.getMinutes())}`;
  const day = (d) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  const today = day(new Date(now));
  if (day(at) === today) return `сегодня в ${clock}`;
  if (day(at) === day(new Date(today - 12 * 3600 * 1000))) return `вчера в ${clock}`;
  return `${at.getDate()} ${MONTHS[at.getMonth()]} в ${clock}`;
}

const MAX_NAMED = 3;

// The line under the site list about the catalogue refresh: { text, bad }.
export function syncLine(sync, busy, now = Date.now()) {
  if (busy || sync?.busy) return { text: 'Проверяем обновления наборов…', bad: false };
  if (sync?.error) return { text: sync.error, bad: true };
  if (!sync || !sync.checkedAt) return { text: 'Наборы обновляются сами раз в день', bad: false };
  if (sync.changed > 0 && sync.updatedAt) {
    const names = sync.names ?? [];
    const what = names.length >= 1 && names.length <= MAX_NAMED
      ? `Обновлены наборы: ${names.join(', ')}`
      : `Обновлено ${sync.changed} ${plural(sync.changed, 'набор', 'набора', 'наборов')}`;
    const tail = sync.reconnected ? ', VPN переподключился, чтобы их применить' : `, ${whenText(sync.updatedAt, now)}`;
    return { text: what + tail, bad: false };
  }
  return { text: `Наборы актуальны, проверено ${whenText(sync.checkedAt, now)}`, bad: false };
}
