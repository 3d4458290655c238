// The settings sub-pages in the order of the main page's list.
import { appState } from '../../shell/state.js';

const pages = [
  { id: 'split', title: 'Исключения для программ', icon: 'grid' },
  { id: 'routes', title: 'Правила для сайтов', icon: 'globe' },
  { id: 'updates', title: 'Обновления', icon: 'refresh' },
  { id: 'help', title: 'Помощь', icon: 'help' },
  { id: 'repair', title: 'Ремонт', icon: 'tool' },
  { id: 'advanced', title: 'Для опытных', icon: 'term' },
  { id: 'reports', title: 'Отчёты', icon: 'activity', devOnly: true },
];

export function shownPages() {
  return pages.filter((p) => !p.devOnly || appState.channel === 'dev');
}

export function pageTitle(id) {
  return shownPages().find((p) => p.id === id)?.title ?? 'Настройки';
}

export function updateWaiting() {
  return ['available', 'ready'].includes(appState.update?.status);
}

export const connWords = {
  disconnected: 'VPN отключён',
  connecting: 'Подключаемся…',
  connected: 'Подключено',
  reconnecting: 'Переподключаемся…',
  disconnecting: 'Отключаемся…',
};
