// The star field: a 2-D canvas above the planet that drifts and twinkles while connected.
import { crestCurve } from './layout.js';
import { browserTimers, createPacer } from './pacer.js';
import { layoutStars } from './stars.js';

const DRIFT_SPEED = 9;
const CROSS_FADE_MS = 500;
// Page parts the stars keep away from.
const AVOID = 'h1, h2, h3, button, input, textarea, select';

function easeTowards(value, target, dt) {
  return value + (target - value) * (1 - Math.exp(-1.6 * dt));
}

function distanceToBox(x, y, b) {
  const dx = Math.max(b.left - x, 0, x - b.right);
  const dy = Math.max(b.top - y, 0, y - b.bottom);
  return Math.hypot(dx, dy);
}

function nearText(x, y, boxes) {
  let f = 1;
  for (const b of boxes) f = Math.min(f, Math.min(1, Math.max(0, (distanceToBox(x, y, b) - 6) / 16)));
  return f;
}

// 0 below the horizon, rising over the 40 px that end 6 px above it; in again from the top.
function edgeFade(x, y, frame) {
  const horizon = crestCurve(x, frame) - 6;
  const low = Math.min(1, Math.max(0, (horizon - y) / 40));
  const high = Math.min(1, Math.max(0, (y - 44) / 40));
  return low * high;
}

function sparklePath(ctx, x, y, r) {
  const w = r * 0.28;
  ctx.beginPath();
  ctx.moveTo(x, y - r);
  ctx.quadraticCurveTo(x + w, y - w, x + r, y);
  ctx.quadraticCurveTo(x + w, y + w, x, y + r);
  ctx.quadraticCurveTo(x - w, y + w, x - r, y);
  ctx.quadraticCurveTo(x - w, y - w, x, y - r);
  ctx.fill();
}

export function createStarfield(canvas, { timers = browserTimers } = {}) {
  const ctx = canvas.getContext('2d');
  const scene = { width: 0, height: 0, crest: 0, k: 1, connected: false, motion: true, win: 'active', bright: '#fff' };
  let stars = [];
  let offset = 0;
  let speed = 0;
  let sparkle = 0;
  let time = 0;
  let last = null;
  let boxes = { before: [], now: [], since: -Infinity };

  const drifting = () => scene.connected && scene.motion;
  const fading = () => performance.now() - boxes.since < CROSS_FADE_MS;
  const moving = () =>
    drifting() || Math.abs(speed - (drifting() ? DRIFT_SPEED : 0)) > 0.01 ||
    Math.abs(sparkle - (scene.connected ? 1 : 0)) > 0.005 || fading();

  function boxFactor(x, y) {
    const p = Math.min(1, (performance.now() - boxes.since) / CROSS_FADE_MS);
    return nearText(x, y, boxes.before) * (1 - p) + nearText(x, y, boxes.now) * p;
  }

  function draw() {
    const ratio = Math.min(window.devicePixelRatio || 1, 2);
    const w = Math.round(scene.width * ratio);
    const h = Math.round(scene.height * ratio);
    if (canvas.width !== w || canvas.height !== h) {
      canvas.width = w;
      canvas.height = h;
    }
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, scene.width, scene.height);
    const frame = scene;
    for (const s of stars) {
      const y = (((s.y - offset) % scene.height) + scene.height) % scene.height;
      let alpha = edgeFade(s.x, y, frame) * boxFactor(s.x, y);
      if (drifting()) alpha *= 0.72 + 0.28 * Math.sin(time * 1.7 + s.phase);
      if (s.sparkle) alpha *= sparkle;
      if (alpha <= 0.01) continue;
      ctx.globalAlpha = alpha;
      ctx.fillStyle = s.tinted ? scene.bright : '#ffffff';
      if (s.sparkle) {
        sparklePath(ctx, s.x, y, s.r);
      } else {
        ctx.beginPath();
        ctx.arc(s.x, y, s.r, 0, Math.PI * 2);
        ctx.fill();
      }
    }
    ctx.globalAlpha = 1;
  }

  function frame(now) {
    const dt = last === null ? 0 : Math.min(0.1, (now - last) / 1000);
    last = now;
    time += dt;
    speed = easeTowards(speed, drifting() ? DRIFT_SPEED : 0, dt);
    sparkle = easeTowards(sparkle, scene.connected ? 1 : 0, dt);
    offset += speed * dt;
    draw();
  }

  const pacer = createPacer({
    frame,
    next: () => {
      if (scene.win === 'hidden' || !moving()) {
        last = null;
        return null;
      }
      return scene.win === 'active' ? 1000 / 32 : 1000 / 16;
    },
    timers,
  });

  function collectBoxes() {
    const found = [];
    for (const el of document.querySelectorAll(AVOID)) {
      const r = el.getBoundingClientRect();
      if (r.width > 0 && r.height > 0) found.push({ left: r.left, right: r.right, top: r.top, bottom: r.bottom });
    }
    return found;
  }

  return {
    // Takes the new scene; the sky is laid out again when the size changed. A still sky that only changed its pacing keeps its picture.
    update(next) {
      const resized = next.width !== scene.width || next.height !== scene.height;
      const changed = Object.keys(next).some((key) => key !== 'win' && next[key] !== scene[key]);
      Object.assign(scene, next);
      if (resized) stars = layoutStars(scene.width, scene.height);
      if (scene.win !== 'hidden' && (changed || moving())) pacer.wake();
    },
    // The page's boxes moved: the stars near them fade across to the new places.
    relayout() {
      boxes = { before: boxes.now, now: collectBoxes(), since: performance.now() };
      if (scene.win !== 'hidden') pacer.wake();
    },
    stop: () => pacer.stop(),
  };
}
