// Only one action menu of the page is open at a time.
import { reactive } from 'vue';

export const openMenu = reactive({ id: '' });
