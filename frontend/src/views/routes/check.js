// The set editor's live check: the program checks a copy of the set 500 ms after the last
// change, and only the answer to the latest question is shown.
import { reactive } from 'vue';
import { api } from '../../shell/api.js';
import { errorText } from '../../shell/text.js';

export const CHECK_DELAY_MS = 500;

export const check = reactive({ waiting: false, count: 0, error: '', line: 0, saving: false });

let timer = 0;
let asked = 0;

export const shownRules = (set) => (set.asJson ? set.json : set.lines);

export function resetCheck() {
  clearTimeout(timer);
  asked++;
  Object.assign(check, { waiting: false, count: 0, error: '', line: 0 });
}

export async function runCheck(set) {
  clearTimeout(timer);
  const mine = ++asked;
  check.waiting = true;
  let answer;
  try {
    answer = await api.checkRouteSet(JSON.parse(JSON.stringify(set)));
  } catch (e) {
    answer = { count: 0, error: errorText(e), line: 0 };
  }
  if (mine !== asked) return null;
  Object.assign(check, { waiting: false, count: answer?.count ?? 0, error: answer?.error ?? '', line: answer?.line ?? 0 });
  return check;
}

export function scheduleCheck(set) {
  clearTimeout(timer);
  asked++;
  if (shownRules(set).trim() === '') {
    Object.assign(check, { waiting: false, count: 0, error: '', line: 0 });
    return;
  }
  check.waiting = true;
  timer = setTimeout(() => runCheck(set), CHECK_DELAY_MS);
}
