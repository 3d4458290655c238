// The programs open now, fetched one request at a time; a failed fetch keeps the last list.
import { reactive } from 'vue';
import { api } from '../../shell/api.js';

export function runningList() {
  const running = reactive({ list: [], busy: false });
  running.fetch = async () => {
    if (running.busy) return;
    running.busy = true;
    try {
      running.list = (await api.runningApps()) ?? [];
    } catch {
      // The dialog tells of an empty list; the last one is better than none.
    } finally {
      running.busy = false;
    }
  };
  return running;
}
