// Parts of the page that its first screen does not need come in files of their own, fetched the
// first time they are shown; one that cannot be fetched says so instead of leaving a blank.
import { defineAsyncComponent } from 'vue';
import { errorText } from './text.js';
import { toast } from './toasts.js';

export function onDemand(loader) {
  return defineAsyncComponent({
    loader,
    onError(error, retry, fail) {
      toast(`Не удалось открыть часть окна: ${errorText(error)}`, 'error');
      fail();
    },
  });
}
