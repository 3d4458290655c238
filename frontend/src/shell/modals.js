// How many modal sheets are open: keys that go back act only while none is.
import { reactive } from 'vue';

export const openModals = reactive({ count: 0 });
