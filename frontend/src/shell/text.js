// Text helpers every screen shares.

export function errorText(reason) {
  if (typeof reason === 'string' && reason !== '') return reason;
  if (reason && typeof reason === 'object' && typeof reason.message === 'string' && reason.message !== '') {
    return reason.message;
  }
  return 'Что-то пошло не так';
}

// Three Russian forms: one (1, 21, 101), few (2-4, 22-24) and many (0, 5-20, 25-30, 111-114).
export function plural(n, one, few, many) {
  const abs = Math.abs(Math.trunc(n));
  const tens = abs % 100;
  const units = abs % 10;
  if (units === 1 && tens !== 11) return one;
  if (units >= 2 && units <= 4 && (tens < 12 || tens > 14)) return few;
  return many;
}

const KIB = 1024;
const MIB = KIB * 1024;
const GIB = MIB * 1024;

function withComma(value, digits) {
  return value.toFixed(digits).replace('.', ',');
}

export function byteSize(bytes) {
  const n = Number(bytes) || 0;
  if (n >= GIB) return `${withComma(n / GIB, 2)} ГБ`;
  if (n >= MIB) return `${withComma(n / MIB, 1)} МБ`;
  if (n >= KIB) return `${Math.round(n / KIB)} КБ`;
  return `${n} Б`;
}

// Longer than any line of the window can show: a name of kilobytes from a subscription is laid
// out only this far, so drawing it costs what a short one does.
export const SHOWN_LENGTH = 200;

// The text as far as it can be shown, cut at a code point with an ellipsis when longer. Only the
// shown part is read, however long the text.
export function shownText(text, length = SHOWN_LENGTH) {
  const value = text ?? '';
  if (value.length <= length) return value;
  let end = 0;
  for (let count = 0; count < length && end < value.length; count++) {
    end += value.codePointAt(end) > 0xffff ? 2 : 1;
  }
  return end < value.length ? `${value.slice(0, end)}…` : value;
}
