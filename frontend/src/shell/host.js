// The one place that touches window.twHost, the object the program's window puts into the page.

const NO_HOST = 'окно программы недоступно';

function host() {
  return window.twHost ?? null;
}

export function hasHost() {
  return host() !== null;
}

// The window knows when its graphics are drawn by the processor; the page's WebGL is not told.
export function hostSoftwareGl() {
  return host()?.softwareGl === true;
}

export function invoke(name, args) {
  const h = host();
  return h ? h.invoke(name, args) : Promise.reject(NO_HOST);
}

export function onEvent(name, callback) {
  const h = host();
  return h ? h.on(name, callback) : () => {};
}

export function hostClipboardRead() {
  const h = host();
  return h ? h.clipboardRead() : Promise.reject(NO_HOST);
}

export function hostClipboardWrite(text) {
  const h = host();
  return h ? h.clipboardWrite(text) : Promise.reject(NO_HOST);
}

export function hostOpenURL(url) {
  const h = host();
  return h ? h.openURL(url) : Promise.reject(NO_HOST);
}

export function startDrag() {
  host()?.startDrag();
}
