// The site-rules page's working state: a copy of the stored routing choice that the page edits
// and stores only on "Применить", the set being edited, the pack being viewed and the subject of
// the destination list. It lives as long as the page does, so leaving the pane keeps the edits.
import { reactive } from 'vue';
import { api } from '../../shell/api.js';
import { appState } from '../../shell/state.js';
import { errorText } from '../../shell/text.js';
import { toast } from '../../shell/toasts.js';
import { packTag, setTag, siteTag } from './tags.js';

export const SET_TINTS = ['#92b7ff', '#7fd6ac', '#ffc56b', '#ff9d8a', '#c8b1ff', '#8fd3e8'];

// What the program keeps of a choice: a set's name of up to 40 characters and a site of up to
// 255 bytes. Longer ones are refused where they are typed, since the program would cut the name
// and drop the site without a word.
export const SET_NAME_MAX = 40;
const SITE_MAX_BYTES = 255;

export function setNameTooLong(set) {
  return [...(set?.name ?? '').trim()].length > SET_NAME_MAX;
}

export function siteTooLong(addr) {
  return new TextEncoder().encode(addr).length > SITE_MAX_BYTES;
}
export const DEFAULT_SET_NAME = 'Свой набор';
const SET_ID_LENGTH = 8;

export const work = reactive({
  copy: null,
  editing: null,
  editingNew: false,
  pack: null,
  hits: { tag: '', title: '' },
  packs: [],
  applying: false,
});

// The stored choice in one shape, whatever the settings hold (null lists included).
export function storedChoice() {
  const r = appState.settings?.routes ?? {};
  return { packs: r.packs ?? [], sites: r.sites ?? [], sets: r.sets ?? [] };
}

const clone = (value) => JSON.parse(JSON.stringify(value));

export function renewCopy() {
  work.copy = clone(storedChoice());
}

export function ensureCopy() {
  if (!work.copy) renewCopy();
}

export function copyDiffers() {
  return work.copy !== null && JSON.stringify(work.copy) !== JSON.stringify(storedChoice());
}

// Entries of a set in line form: lines that are not empty and are no comment.
export function lineCount(set) {
  if (set.asJson) return 0;
  return set.lines.split('\n').filter((l) => l.trim() !== '' && !l.trim().startsWith('#')).length;
}

const sameSet = (a, b) => JSON.stringify(a) === JSON.stringify(b);

export function items() {
  if (!work.copy) return [];
  const stored = storedChoice();
  const packs = work.packs.map((p) => {
    const on = work.copy.packs.includes(p.id);
    return {
      kind: 'pack', id: p.id, name: p.name, about: p.about, act: p.act, icon: p.icon, tint: p.tint,
      on, tag: packTag(p.id), pending: on !== stored.packs.includes(p.id), count: 0,
    };
  });
  const sets = work.copy.sets.map((s) => {
    const before = stored.sets.find((b) => b.id === s.id);
    return {
      kind: 'set', id: s.id, name: s.name, about: DEFAULT_SET_NAME, act: s.act, icon: s.icon, tint: s.tint,
      on: s.on, tag: setTag(s.id), pending: !before || !sameSet(before, s), count: lineCount(s),
    };
  });
  return [...packs, ...sets];
}

export function flip(item) {
  if (item.kind === 'pack') {
    const list = work.copy.packs;
    const at = list.indexOf(item.id);
    if (at >= 0) list.splice(at, 1);
    else list.push(item.id);
  } else {
    const set = work.copy.sets.find((s) => s.id === item.id);
    if (set) set.on = !set.on;
  }
}

export function hasSite(addr) {
  const tag = siteTag(addr);
  return work.copy.sites.some((s) => siteTag(s.addr) === tag);
}

export function newSetId(random = Math.random) {
  const text = random().toString(36).slice(2, 2 + SET_ID_LENGTH).replace(/[^a-z0-9]/g, 'a');
  return text.padEnd(SET_ID_LENGTH, 'a');
}

function blankSet(fields) {
  return { id: newSetId(), name: '', icon: 'star', tint: SET_TINTS[0], act: 'direct', on: true, asJson: false, lines: '', json: '', ...fields };
}

export function startNewSet() {
  work.editing = blankSet({});
  work.editingNew = true;
}

export function startEditSet(id) {
  const set = work.copy.sets.find((s) => s.id === id);
  work.editing = set ? clone(set) : null;
  work.editingNew = false;
}

export function startFromPack(pack) {
  work.editing = blankSet({
    name: `${pack.name} (свой)`, icon: pack.icon, tint: pack.tint, act: pack.act, on: false, asJson: true, json: pack.json,
  });
  work.editingNew = true;
}

// The edited set in place of the one with its id, or after the others.
export function keepEditedSet() {
  const set = { ...work.editing, name: work.editing.name.trim() || DEFAULT_SET_NAME };
  const at = work.copy.sets.findIndex((s) => s.id === set.id);
  if (at >= 0) work.copy.sets.splice(at, 1, set);
  else work.copy.sets.push(set);
  work.editing = null;
}

export function removeEditedSet() {
  work.copy.sets = work.copy.sets.filter((s) => s.id !== work.editing.id);
  work.editing = null;
}

export async function applyCopy() {
  work.applying = true;
  try {
    appState.settings = await api.setRoutes(clone(work.copy));
    renewCopy();
  } catch (e) {
    toast(errorText(e), 'error');
  } finally {
    work.applying = false;
  }
}

export async function loadRoutesInfo(call = api.routesInfo) {
  try {
    const view = await call();
    work.packs = view?.packs ?? [];
    if (view?.hits) appState.routeHits = view.hits;
    if (view?.sync) appState.routeSync = view.sync;
    return true;
  } catch (e) {
    toast(errorText(e), 'error');
    return false;
  }
}

export function openHits(tag, title, from) {
  work.hits = { tag, title };
  appState.routesHitsFrom = from;
  appState.routesScreen = 'hits';
}
