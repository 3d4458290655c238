// Rule tags as the routing model and the engine's hit counters name them. A site's tag must hash
// exactly what the program hashes: the address trimmed of Unicode white space and lower-cased code
// point by code point (the simple mapping, so "İ" is a plain "i" and no sigma turns final).

const EDGE_SPACE = /^\p{White_Space}+|\p{White_Space}+$/gu;

function lowerRune(ch) {
  const lower = ch.toLowerCase();
  // Only U+0130 has a lower-case form of more than one code point outside any language's rules.
  return [...lower].length === 1 ? lower : ch === '\u0130' ? 'i' : ch;
}

export function hashedAddress(addr) {
  return Array.from(String(addr).replace(EDGE_SPACE, ''), lowerRune).join('');
}

function fnv1a32(bytes) {
  let h = 2166136261;
  for (const b of bytes) h = Math.imul(h ^ b, 16777619);
  return h >>> 0;
}

const encoder = new TextEncoder();

export function siteTag(addr) {
  return `tw:s:${fnv1a32(encoder.encode(hashedAddress(addr))).toString(16).padStart(8, '0')}`;
}

export const setTag = (id) => `tw:u:${id}`;
export const packTag = (id) => `tw:p:${id}`;
