// The star layout: the same sky for the same window size on every start.

export const STAR_SEED = 20261008;
const SIDE_MARGIN = 16;
const GAP = 7;
const SPARKLE_GAP = 10;
const SPARKLE_TRIES = 600;
const DOT_TRIES = 20;

export function lcg(seed) {
  let state = seed >>> 0;
  return () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 2 ** 32;
  };
}

function clear(stars, x, y, r, sparkle, height) {
  return stars.every((s) => {
    const dx = s.x - x;
    const dyRaw = Math.abs(s.y - y);
    const dy = Math.min(dyRaw, height - dyRaw);
    const room = s.r + r + GAP + (sparkle || s.sparkle ? SPARKLE_GAP : 0);
    return dx * dx + dy * dy >= room * room;
  });
}

function place(stars, rng, { width, height, tries, sparkle, radius }) {
  for (let i = 0; i < tries; i++) {
    const x = SIDE_MARGIN + rng() * Math.max(0, width - 2 * SIDE_MARGIN);
    const y = rng() * height;
    const r = radius();
    if (clear(stars, x, y, r, sparkle, height)) return { x, y, r, sparkle };
  }
  return null;
}

// Each star gets a phase for its twinkle; dots may take the theme's bright colour.
export function layoutStars(width, height) {
  const rng = lcg(STAR_SEED);
  const stars = [];
  const area = width * height;
  const sparkleCount = Math.floor(Math.min(34, area / 42000));
  let sparkleTries = SPARKLE_TRIES;
  let sparkles = 0;
  while (sparkles < sparkleCount && sparkleTries > 0) {
    const spot = place(stars, rng, {
      width, height, tries: 1, sparkle: true, radius: () => 3.5 + rng() * 3.5,
    });
    sparkleTries--;
    if (!spot) continue;
    stars.push({ ...spot, tinted: false, phase: rng() * Math.PI * 2 });
    sparkles++;
  }
  const dotCount = Math.floor(Math.min(320, area / 5200));
  for (let i = 0; i < dotCount; i++) {
    const big = rng() < 0.2;
    const spot = place(stars, rng, {
      width, height, tries: DOT_TRIES, sparkle: false,
      radius: () => (big ? 0.9 + rng() * 0.4 : 0.4 + rng() * 0.4),
    });
    if (!spot) continue;
    stars.push({ ...spot, tinted: rng() < 0.3, phase: rng() * Math.PI * 2 });
  }
  return stars;
}
