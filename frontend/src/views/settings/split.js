// The working copy of the split-tunnelling choice: the page edits it freely and compares it with
// the stored settings to offer applying.

const same = (a, b) => a.toLowerCase() === b.toLowerCase();

function storedApps(settings) {
  return settings.splitApps ?? [];
}

export function storedMode(settings) {
  return settings.splitMode || 'off';
}

export function workingCopy(settings) {
  return {
    mode: storedMode(settings),
    apps: [...storedApps(settings)],
    labels: { ...(settings.splitLabels ?? {}) },
    icons: { ...(settings.splitIcons ?? {}) },
    paths: { ...(settings.splitPaths ?? {}) },
  };
}

export function resetCopy(copy, settings) {
  Object.assign(copy, workingCopy(settings));
}

export function holds(copy, name) {
  return copy.apps.some((a) => same(a, name));
}

// The exact names count here: a change of letter case alone is still a change to apply.
export function differs(copy, settings) {
  return copy.mode !== storedMode(settings) || copy.apps.join('|') !== storedApps(settings).join('|');
}

export function appLabel(name, label) {
  return label || name.replace(/\.exe$/i, '');
}

export function tileLetter(label) {
  return label ? label[0].toUpperCase() : '?';
}

// The stored programs in their order, each marked when the copy has dropped it, then the ones
// the copy adds.
export function listEntries(copy, settings) {
  const stored = storedApps(settings);
  const entry = (name, mark) => ({
    name,
    mark,
    label: appLabel(name, copy.labels[name] ?? settings.splitLabels?.[name]),
    icon: copy.icons[name] ?? settings.splitIcons?.[name] ?? '',
    path: copy.paths[name] ?? settings.splitPaths?.[name] ?? '',
  });
  return [
    ...stored.map((name) => entry(name, holds(copy, name) ? '' : 'removed')),
    ...copy.apps.filter((name) => !stored.some((s) => same(s, name))).map((name) => entry(name, 'new')),
  ];
}

export function removeApp(copy, name) {
  copy.apps = copy.apps.filter((a) => !same(a, name));
}

// A stored program taken back returns to its stored place, so undoing a removal undoes it fully.
export function restoreApp(copy, name, settings) {
  const stored = storedApps(settings);
  const kept = stored
    .map((s) => (same(s, name) ? s : copy.apps.find((a) => same(a, s))))
    .filter((s) => s !== undefined);
  const added = copy.apps.filter((a) => !stored.some((s) => same(s, a)));
  copy.apps = [...kept, ...added];
}

// Answers "added", "present" (already in the copy) or "ignored" (nothing was chosen).
export function addApp(copy, app) {
  const name = app?.name ?? '';
  if (!name) return 'ignored';
  if (holds(copy, name)) return 'present';
  copy.apps = [...copy.apps, name];
  if (app.title) copy.labels[name] = app.title;
  if (app.icon) copy.icons[name] = app.icon;
  if (app.path) copy.paths[name] = app.path;
  if (copy.mode === 'off') copy.mode = 'bypass';
  return 'added';
}

// The maps sent with the list: the copy's programs only, empty values left out.
export function applyMaps(copy) {
  const pick = (map) => Object.fromEntries(copy.apps.filter((n) => map[n]).map((n) => [n, map[n]]));
  return { labels: pick(copy.labels), icons: pick(copy.icons), paths: pick(copy.paths) };
}

export function matches(app, search) {
  const q = search.trim().toLowerCase();
  if (!q) return true;
  return (app.title ?? '').toLowerCase().includes(q) || (app.name ?? '').toLowerCase().includes(q);
}
