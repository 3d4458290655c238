// Where the planet's horizon meets the content, by view and window size.

export function scaleOf(width) {
  return Math.max(1, width / 1800);
}

export function crestOf({ view, hasServers, height }) {
  if (view === 'settings' || !hasServers) return height - 62;
  if (view === 'all') return 128;
  if (view === 'conn') return height < 720 ? 134 : 178;
  if (height < 720) return 362;
  return Math.round(Math.min(614, Math.max(458, height * 0.56 + 32)));
}

// The horizon's height at x: the top of a very large circle, drawn as a parabola.
export function crestCurve(x, { width, crest, k }) {
  const u = (x - width / 2) / (600 * k);
  return crest + 78 * k * u * u;
}
