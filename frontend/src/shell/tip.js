// The "tip" directive: one shared tooltip box for the whole page.
import { reactive } from 'vue';

const HOVER_DELAY_MS = 350;
const WATCH_MS = 150;

// What the tooltip box shows: the text, the element it belongs to and whether it asks to go above.
export const tipBox = reactive({ text: '', target: null, above: false });

const texts = new WeakMap();
let hoverTimer = null;
let watchTimer = null;

function hideTip() {
  clearTimeout(hoverTimer);
  clearInterval(watchTimer);
  hoverTimer = null;
  watchTimer = null;
  tipBox.text = '';
  tipBox.target = null;
}

function showTip(el) {
  const text = texts.get(el);
  if (!text) return;
  clearTimeout(hoverTimer);
  tipBox.text = text;
  tipBox.target = el;
  tipBox.above = el.dataset.tipAbove !== undefined;
  clearInterval(watchTimer);
  watchTimer = setInterval(() => {
    if (!el.isConnected || !(el.matches(':hover') || el.matches(':focus'))) hideTip();
  }, WATCH_MS);
}

function onEnter(event) {
  const el = event.currentTarget;
  clearTimeout(hoverTimer);
  hoverTimer = setTimeout(() => showTip(el), HOVER_DELAY_MS);
}

function onLeave(event) {
  clearTimeout(hoverTimer);
  if (tipBox.target === event.currentTarget) hideTip();
}

function onFocus(event) {
  if (event.currentTarget.matches(':focus-visible')) showTip(event.currentTarget);
}

function mark(el, value) {
  const text = typeof value === 'string' ? value.trim() : '';
  if (text) {
    texts.set(el, text);
    if (tipBox.target === el) tipBox.text = text;
  } else {
    texts.delete(el);
    if (tipBox.target === el) hideTip();
  }
}

let installed = false;

function installGlobalHiders() {
  if (installed) return;
  installed = true;
  for (const name of ['mousedown', 'keydown', 'scroll']) {
    window.addEventListener(name, hideTip, true);
  }
  document.addEventListener('mouseleave', hideTip);
  document.addEventListener('visibilitychange', hideTip);
  window.addEventListener('blur', hideTip);
}

export const tip = {
  mounted(el, binding) {
    installGlobalHiders();
    mark(el, binding.value);
    el.addEventListener('mouseenter', onEnter);
    el.addEventListener('mouseleave', onLeave);
    el.addEventListener('focus', onFocus);
    el.addEventListener('blur', onLeave);
  },
  updated(el, binding) {
    mark(el, binding.value);
  },
  beforeUnmount(el) {
    if (tipBox.target === el) hideTip();
    texts.delete(el);
    el.removeEventListener('mouseenter', onEnter);
    el.removeEventListener('mouseleave', onLeave);
    el.removeEventListener('focus', onFocus);
    el.removeEventListener('blur', onLeave);
  },
};
