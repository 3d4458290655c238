// Adding a subscription straight from the clipboard, and the tests a pasted text must pass.
import { clipboardRead, openAdd } from '../shell/actions.js';
import { api } from '../shell/api.js';
import { appState } from '../shell/state.js';
import { errorText } from '../shell/text.js';
import { toast } from '../shell/toasts.js';
import { serverWord } from '../views/home/words.js';

const LINK = /^(https?|vless|vmess|trojan|ss|hysteria2|hy2):\/\//i;
const MAX_LINK = 4000;

export function isLink(text) {
  return LINK.test(text) && text.length < MAX_LINK;
}

// Adds the text as a subscription and asks for its servers' pings; the answer, or the error.
export async function addLink(text) {
  const answer = await api.addSubscription(text);
  api.pingAll(answer.url).catch(() => {});
  return answer;
}

export async function pasteAdd() {
  if (appState.addBusy) return;
  appState.addBusy = true;
  try {
    const text = String((await clipboardRead()) ?? '').trim();
    if (!isLink(text)) {
      openAdd('');
      return;
    }
    const existed = appState.subs.some((s) => s.url === text);
    try {
      const answer = await addLink(text);
      toast(
        existed
          ? `Подписка «${answer.title}» уже была — обновили`
          : `Подписка «${answer.title}» добавлена — ${answer.servers} ${serverWord(answer.servers)}`,
        'ok',
      );
    } catch (e) {
      openAdd(text);
      appState.addError = errorText(e);
    }
  } finally {
    appState.addBusy = false;
  }
}
