// The updates page's status line and what a check asked for by the user tells.
export function statusLine(update) {
  const v = update.version;
  if (update.status === 'ready') return `Версия ${v} скачана и установится при следующем запуске.`;
  if (update.status === 'downloading' && update.background) {
    return `Скачиваем версию ${v} в фоне, она установится при следующем запуске.`;
  }
  if (update.status === 'available') return `Доступна версия ${v}`;
  return update.enabled
    ? 'Обновления скачиваются сами и устанавливаются при следующем запуске.'
    : 'В этой сборке проверка обновлений выключена.';
}

// What follows a check: { dialog: true } or { toast, kind }, or nothing.
export function checkOutcome(update, versionBefore) {
  switch (update.status) {
    case 'ready':
      return { toast: `Версия ${update.version} уже скачана и установится при следующем запуске`, kind: 'info' };
    case 'available':
      return update.version !== versionBefore ? { dialog: true } : { toast: `Есть версия ${update.version}`, kind: 'info' };
    case 'idle':
      return { toast: 'У вас последняя версия', kind: 'ok' };
    case 'error':
      return { toast: update.error || 'Что-то пошло не так', kind: 'error' };
    default:
      return null;
  }
}
