// The support report the home screen and the help page copy: the program, its version and core,
// then the log.
import { clipboardWrite } from './actions.js';
import { api } from './api.js';
import { appState } from './state.js';
import { errorText } from './text.js';
import { toast } from './toasts.js';

export async function copySupportReport() {
  let log;
  try {
    log = await api.logText();
  } catch (e) {
    // An unread log is no empty log: a report saying so would mislead the support.
    toast(errorText(e), 'error');
    return;
  }
  const head = `${appState.appName} ${appState.version} (ядро ${appState.coreVersion})\n`;
  if (await clipboardWrite(head + (log || 'Журнал пуст'))) toast('Отчёт скопирован. Вставьте его в сообщение поддержке', 'ok');
}
