// The detail line under a group's title.
import { byteSize } from '../../shell/text.js';
import { expiryText, updatedText } from './words.js';

const MANUAL = 'ключи, добавленные вручную';

function trafficText(info) {
  const used = (info?.upload ?? 0) + (info?.download ?? 0);
  if (info?.total > 0) return `${byteSize(used)} из ${byteSize(info.total)}`;
  return used > 0 ? `израсходовано ${byteSize(used)}` : '';
}

function refreshText(sub, hours) {
  const n = hours || sub.info?.updateIntervalHours || 1;
  return n === 1 ? 'обновляется раз в час' : `обновляется раз в ${n} ч`;
}

export function groupDetail(sub, { all, now, refreshHours }) {
  const expiry = expiryText(sub.info?.expireEpochSec ?? 0, now);
  if (!all) {
    const parts = [sub.local ? MANUAL : '', expiry].filter(Boolean);
    return parts.length ? parts.join(' · ') : trafficText(sub.info);
  }
  const parts = [sub.local ? MANUAL : '', expiry, sub.local ? '' : refreshText(sub, refreshHours), trafficText(sub.info)].filter(Boolean);
  return parts.length ? parts.join(' · ') : updatedText(sub.updatedAt, now);
}
