// The ring of rule items: where each item stands for a position, how the position eases towards
// its target and where the ring starts. Positions count items; item i sits at offset
// (i - position) wrapped into the ring.
export const SPACING = 164;
const SAG = 0.0002;
const EASE_MS = 110;
const MAX_FRAME_MS = 64;
const SETTLE = 0.001;
export const MAX_AHEAD = 3;

// Offset in items of item i from the position, the shortest way round a ring of n.
export function ringOffset(i, position, n) {
  let d = (i - position) % n;
  if (d > n / 2) d -= n;
  if (d < -n / 2) d += n;
  return d;
}

export function placement(offsetItems) {
  const x = offsetItems * SPACING;
  return { x, y: SAG * x * x, turn: Math.atan(2 * SAG * x) };
}

// One frame of easing: the new position, and whether it has arrived.
export function step(position, target, dt) {
  const moved = position + (target - position) * (1 - Math.exp(-Math.min(dt, MAX_FRAME_MS) / EASE_MS));
  return Math.abs(target - moved) < SETTLE ? { position: target, done: true } : { position: moved, done: false };
}

export function clampTarget(target, position) {
  return Math.min(position + MAX_AHEAD, Math.max(position - MAX_AHEAD, target));
}

export function startItem(n, width) {
  const fit = Math.max(1, Math.floor(width / SPACING));
  return n > fit ? Math.floor((fit - 1) / 2) : Math.floor((n - 1) / 2);
}

// The item nearest a position, as an index into the ring.
export function itemAt(position, n) {
  return ((Math.round(position) % n) + n) % n;
}

export const WHEEL_STEP_PX = 140;
export const WHEEL_WHOLE_PX = 50;

// How far one wheel event moves: whole items for line and page wheels and big steps.
export function wheelItems(event) {
  const delta = Math.abs(event.deltaX) > Math.abs(event.deltaY) ? event.deltaX : event.deltaY;
  if (delta === 0) return 0;
  if (event.deltaMode !== 0 || Math.abs(delta) >= WHEEL_WHOLE_PX) return Math.sign(delta);
  return delta / WHEEL_STEP_PX;
}
