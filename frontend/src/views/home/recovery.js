// The actions offered under the state line, by situation: a note, link buttons, or a row of
// buttons after a connection check.
import { computed } from 'vue';
import { appState } from '../../shell/state.js';
import { shownText } from '../../shell/text.js';
import { ACCOUNT_URL, webAddress } from '../../shell/addresses.js';
import { copySupportReport } from '../../shell/support.js';
import {
  backToProxy, busyActions, check, checkConnection, connect, connectBest, openAccount, refreshAll, returnToSelected,
} from './actions.js';
import { anyRestricted, conn, failed, hasServers, otherSelected, selectedSub, entryOf, activeKey, selectedKey, whitelistNet, now } from './derive.js';
import { openAddress } from '../../shell/actions.js';
import { expiryOf } from './words.js';

const pickForMe = { label: 'Выбрать сервер за меня', act: connectBest };
const report = { label: 'Отчёт для поддержки', act: copySupportReport };
const checkAgain = { label: 'Проверить ещё раз', act: checkConnection };

function selectedExpired() {
  return expiryOf(selectedSub.value?.info?.expireEpochSec ?? 0, now.value)?.over === true;
}

function failedActions() {
  if (appState.fatal) return { links: [report] };
  if (appState.state?.tunFailed) {
    return {
      links: [
        { label: 'Починить', act: () => Object.assign(appState, { view: 'settings', settingsPage: 'repair' }) },
        { label: 'Вернуться к «Браузеры и программы»', act: backToProxy },
        report,
      ],
    };
  }
  const links = [];
  if (selectedExpired()) links.push({ label: 'Продлить подписку', act: () => openAccount(selectedSub.value) });
  links.push(pickForMe);
  links.push({ label: 'Обновить список', busyLabel: 'Обновляем…', busy: () => busyActions.refreshAll, act: refreshAll });
  const support = webAddress(appState.subs[0]?.info?.supportUrl);
  links.push(support ? { label: 'Написать в поддержку', act: () => openAddress(support) } : report);
  return { links };
}

function restricted(key) {
  return entryOf(key)?.server.xdns === true;
}

export const recovery = computed(() => {
  const state = appState.state ?? {};
  if (!hasServers.value) return { links: [{ label: 'Открыть личный кабинет', act: () => openAddress(ACCOUNT_URL) }] };
  if (failed.value) return failedActions();
  switch (conn.value) {
    case 'disconnected':
      if (selectedExpired()) {
        return { note: 'Срок подписки истёк, серверы могут не подключиться.', links: [{ label: 'Продлить', act: () => openAccount(selectedSub.value) }] };
      }
      if (whitelistNet.value && !anyRestricted.value) return { note: 'В этой сети VPN может не подключиться. Попробуйте Wi‑Fi', links: [] };
      return null;
    case 'reconnecting':
      return { links: [pickForMe] };
    case 'connecting':
      if (whitelistNet.value && anyRestricted.value && !restricted(activeKey.value || selectedKey.value)) {
        return { note: 'Этот сервер не для белых списков', links: [pickForMe] };
      }
      return null;
    default:
      return connectedActions(state);
  }
});

function connectedActions(state) {
  if (conn.value !== 'connected') return null;
  if (state.shaky) return { links: [pickForMe] };
  if (state.fellBackFrom && selectedKey.value) {
    return { links: [{ label: 'Проверить и вернуться', busyLabel: 'Проверяем…', busy: () => busyActions.returning, act: returnToSelected }] };
  }
  if (otherSelected.value) return { quiet: shownText(otherSelected.value.name), links: [{ label: 'Переключиться', act: connect }] };
  if (check.result?.kind === 'bad') return { row: true, links: [pickForMe, checkAgain] };
  if (check.result?.kind === 'slow') return { row: true, links: [{ label: 'Найти сервер быстрее', act: connectBest }, checkAgain] };
  return null;
}

