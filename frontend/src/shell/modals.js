// How many modal sheets are open: keys that go back act only while none is. The sheets stand in
// the order they opened; only the front one answers the keyboard, wherever the focus is.
import { reactive } from 'vue';

export const openModals = reactive({ count: 0 });

const sheets = [];

export function sheetOpened(sheet) {
  sheets.push(sheet);
}

export function sheetClosed(sheet) {
  const at = sheets.lastIndexOf(sheet);
  if (at >= 0) sheets.splice(at, 1);
}

export function isFrontSheet(sheet) {
  return sheets.at(-1) === sheet;
}
