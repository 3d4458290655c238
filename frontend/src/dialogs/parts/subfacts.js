// The facts the subscription dialog lists, and the tone of its traffic bar.
import { webAddress } from '../../shell/addresses.js';
import { byteSize } from '../../shell/text.js';
import { LIST_UPDATED, dateText, dayWord, expiryOf, serverWord, updatedText } from '../../views/home/words.js';

const AMBER_FROM = 0.7;
const RED_FROM = 0.9;

export function usage(info) {
  const used = (info?.upload ?? 0) + (info?.download ?? 0);
  const total = info?.total ?? 0;
  if (total <= 0) return { used, total: 0, share: 0, tone: '' };
  const share = Math.min(1, used / total);
  return { used, total, share, tone: share >= RED_FROM ? 'red' : share >= AMBER_FROM ? 'amber' : '' };
}

export function countLine(sub, now) {
  const n = sub.servers.length;
  const line = `${n} ${serverWord(n)}`;
  const e = expiryOf(sub.info?.expireEpochSec ?? 0, now);
  if (!e) return { line, tail: '', soon: false };
  let tail = `осталось ${e.days} ${dayWord(e.days)}`;
  if (e.over) tail = 'срок истёк';
  else if (e.days <= 1) tail = 'истекает сегодня';
  return { line, tail, soon: e.soon };
}

function hostOf(url) {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

export function subFacts(sub, now) {
  const info = sub.info ?? {};
  const u = usage(info);
  const facts = [
    { label: 'Израсходовано', value: u.total ? `${byteSize(u.used)} из ${byteSize(u.total)}` : byteSize(u.used) },
  ];
  if (u.total) facts.push({ label: 'Осталось', value: byteSize(Math.max(0, u.total - u.used)) });
  if (info.expireEpochSec) facts.push({ label: 'Действует до', value: dateText(info.expireEpochSec * 1000) });
  facts.push({ label: 'Список серверов', value: updatedText(sub.updatedAt, now, LIST_UPDATED) });
  const support = webAddress(info.supportUrl);
  if (support) facts.push({ label: 'Поддержка', value: hostOf(support), link: support });
  return facts;
}
