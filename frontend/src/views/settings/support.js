// The support report: the program, its version and core, then the log.
import { api } from '../../shell/api.js';
import { clipboardWrite } from '../../shell/actions.js';
import { appState } from '../../shell/state.js';
import { errorText } from '../../shell/text.js';
import { toast } from '../../shell/toasts.js';

export async function copySupportReport() {
  let log;
  try {
    log = await api.logText();
  } catch (e) {
    toast(errorText(e), 'error');
    return;
  }
  const head = `${appState.appName} ${appState.version} (ядро ${appState.coreVersion})\n`;
  await clipboardWrite(head + (log || 'Журнал пуст'));
  toast('Отчёт скопирован. Вставьте его в сообщение поддержке', 'ok');
}
