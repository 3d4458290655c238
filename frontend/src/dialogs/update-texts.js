// What the update dialog says for each state of the update.
import { byteSize } from '../shell/text.js';

export function updateTitle(update) {
  switch (update.status) {
    case 'installing': return 'Устанавливаем обновление';
    case 'downloading': return 'Скачиваем обновление';
    case 'ready': return `Версия ${update.version} готова`;
    case 'error': return 'Обновление не скачалось';
    default: return update.forced ? 'Нужно обновить программу' : `Доступна версия ${update.version}`;
  }
}

export function vpnNote(updateBlock) {
  return updateBlock
    ? 'На время перезапуска интернет будет недоступен. Блокировка снимется после подключения VPN или через 30 секунд.'
    : 'На время перезапуска VPN отключится. Интернет может работать напрямую.';
}

export function progressPercent(update) {
  if (update.status === 'installing') return 100;
  const total = Number(update.total) || 0;
  if (total <= 0) return 0;
  return Math.min(100, (Number(update.done) / total) * 100);
}

export function progressLine(update) {
  if (update.status === 'installing') return 'Программа перезапустится сама.';
  const sizes = `${byteSize(update.done)} из ${byteSize(update.total)}`;
  return update.background
    ? `${sizes}. Качаем в фоне, обновление установится при следующем запуске программы.`
    : `${sizes}. Окно можно закрыть, загрузка продолжится.`;
}
