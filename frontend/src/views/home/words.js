// The home screen's text rules: expiry, freshness, running time, latency and speed words, the
// country a server shows and the title of a group.
import { plural, shownText } from '../../shell/text.js';

const DAY_MS = 86400000;
const HOUR_MS = 3600000;
const MINUTE_MS = 60000;

const MONTHS = [
  'января', 'февраля', 'марта', 'апреля', 'мая', 'июня',
  'июля', 'августа', 'сентября', 'октября', 'ноября', 'декабря',
];

export const dayWord = (n) => plural(n, 'день', 'дня', 'дней');
export const serverWord = (n) => plural(n, 'сервер', 'сервера', 'серверов');

export function dateText(ms, withYear = true) {
  const d = new Date(ms);
  const day = `${d.getDate()} ${MONTHS[d.getMonth()]}`;
  return withYear ? `${day} ${d.getFullYear()}` : day;
}

// Days left of a subscription, a part of a day counting whole: null without an end date.
export function expiryOf(expireEpochSec, now) {
  if (!expireEpochSec) return null;
  const left = expireEpochSec * 1000 - now;
  if (left <= 0) return { over: true, soon: true, days: 0 };
  const days = Math.ceil(left / DAY_MS);
  return { over: false, soon: days <= 5, days };
}

export function expiryText(expireEpochSec, now) {
  const e = expiryOf(expireEpochSec, now);
  if (!e) return '';
  if (e.over) return 'срок подписки истёк';
  if (e.days <= 1) return 'истекает сегодня';
  if (e.days <= 30) return `действует ещё ${e.days} ${dayWord(e.days)}`;
  return `действует до ${dateText(expireEpochSec * 1000)}`;
}

// The words agree with what was updated: a subscription, or its list of servers.
export const SUB_UPDATED = { done: 'обновлена', never: 'ещё не обновлялась' };
export const LIST_UPDATED = { done: 'обновлён', never: 'ещё не обновлялся' };

export function updatedText(updatedAt, now, words = SUB_UPDATED) {
  if (!updatedAt) return words.never;
  const ago = now - updatedAt;
  if (ago < MINUTE_MS) return `${words.done} только что`;
  if (ago < HOUR_MS) return `${words.done} ${Math.floor(ago / MINUTE_MS)} мин назад`;
  if (ago < DAY_MS) return `${words.done} ${Math.floor(ago / HOUR_MS)} ч назад`;
  return `${words.done} ${dateText(updatedAt, false)}`;
}

export function runningText(ms) {
  const minutes = Math.floor(Math.max(0, ms) / MINUTE_MS);
  const hours = Math.floor(minutes / 60);
  if (hours > 0) return `${hours} ч ${String(minutes % 60).padStart(2, '0')} мин`;
  if (minutes > 0) return `${minutes} мин`;
  return 'меньше минуты';
}

export function latencyOf(ms) {
  if (ms <= 100) return { word: 'быстрый', tone: 'ok' };
  if (ms <= 250) return { word: 'средний', tone: 'mid' };
  return { word: 'медленный', tone: 'bad' };
}

export function speedText(bytesPerSecond) {
  const mbit = ((Number(bytesPerSecond) || 0) * 8) / 1e6;
  const digits = mbit >= 100 ? 0 : 1;
  return `${mbit.toFixed(digits).replace('.', ',')} Мбит/с`;
}

const REGIONAL_A = 0x1f1e6;
// Flags that name no country an exit can be in.
const UNION_FLAGS = new Set(['EU', 'UN']);

function regionalLetter(codePoint) {
  const at = codePoint - REGIONAL_A;
  return at >= 0 && at < 26 ? String.fromCharCode(65 + at) : '';
}

// A name that starts with a flag emoji and white space: the flag's code and the rest. Only the
// head of the name is looked at.
export function splitFlag(name) {
  const text = name ?? '';
  const first = text.codePointAt(0);
  const second = text.codePointAt(2);
  const code = regionalLetter(first) + regionalLetter(second);
  if (code.length !== 2 || !/^\s/u.test(text.slice(4, 6))) return { code: '', rest: text };
  return { code, rest: text.slice(4).trimStart() };
}

// The flag a server shows: the one in its name, unless the check found it leaves elsewhere.
export function countryOf(name, ping) {
  const { code, rest: whole } = splitFlag(name);
  const rest = shownText(whole);
  const exit = (ping?.exitCc ?? '').toUpperCase();
  const where = ping?.exitLocation || exit;
  if (!exit || exit === code || UNION_FLAGS.has(code)) return { code: code.toLowerCase(), name: rest, found: false, tip: '' };
  const tip = code
    ? `В названии сервера указана другая страна (${code}), но проверка показала иначе.\nСервер выходит в интернет здесь: ${where}`
    : `Страну определила проверка серверов: ${where}`;
  return { code: exit.toLowerCase(), name: rest, found: true, tip };
}

const BRAND = 'Tarnwick Rarid';

// A title naming the product shows its second word in the product's second style.
export function titleParts(title) {
  if (!title.startsWith(BRAND)) return { lead: title, brand: '' };
  return { lead: 'Tarnwick', brand: title.slice('Tarnwick'.length) };
}
