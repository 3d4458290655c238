// The planet's light and warning values: their targets by connection state, their easing and
// how often a frame is due.
import { createPacer, browserTimers } from './pacer.js';

const targets = {
  disconnected: { light: 0, warn: 0 },
  disconnecting: { light: 0.1, warn: 0 },
  connecting: { light: 0.2, warn: 0 },
  reconnecting: { light: 0.3, warn: 1 },
  connected: { light: 0.45, warn: 0 },
};

const PULSE_LIGHT = 0.73;
const PULSE_LIGHT_MS = 830;
// With reduced motion the clouds stand at this moment of their drift.
const FROZEN_CLOUD_TIME = 40;
const SETTLED = 0.002;

export function targetOf(conn) {
  return targets[conn] ?? targets.disconnected;
}

export function easeStep(value, target, dt) {
  return value + (target - value) * (1 - Math.exp(-2.2 * Math.min(dt, 0.1)));
}

export function frameWait({ settling, win, reduced }) {
  if (settling) return 33;
  if (reduced) return 1000;
  return win === 'active' ? 83 : 166;
}

// draw({ light, warn, time }) paints one frame. Everything else about the planet lives here.
export function createPlanetMotion({ draw, timers = browserTimers, now = () => performance.now() }) {
  const values = { light: 0, warn: 0 };
  let target = targetOf('disconnected');
  let boost = null;
  let boostTimer = null;
  let win = 'active';
  let reduced = false;
  let cloudTime = 0;
  let last = null;

  const aim = () => (boost === null ? target : { ...target, light: boost });
  const settling = () =>
    Math.abs(values.light - aim().light) > SETTLED || Math.abs(values.warn - aim().warn) > SETTLED;
  const paint = () => draw({ ...values, time: reduced ? FROZEN_CLOUD_TIME : cloudTime });

  function frame() {
    const t = now();
    const dt = last === null ? 0 : (t - last) / 1000;
    last = t;
    cloudTime += Math.min(dt, 0.1);
    values.light = easeStep(values.light, aim().light, dt);
    values.warn = easeStep(values.warn, aim().warn, dt);
    // Settled values stand at their targets, so a still picture is the same from frame to frame.
    if (!settling()) Object.assign(values, aim());
    paint();
  }

  const pacer = createPacer({
    frame,
    next: () => (win === 'hidden' ? null : frameWait({ settling: settling(), win, reduced })),
    timers,
  });

  // A hidden window gets its final picture at once and no loop.
  function wake() {
    if (win !== 'hidden') {
      pacer.wake();
      return;
    }
    pacer.stop();
    Object.assign(values, aim());
    last = null;
    paint();
  }

  return {
    values,
    get running() {
      return pacer.running;
    },
    setConn(conn) {
      target = targetOf(conn);
      wake();
    },
    setWin(state) {
      win = state;
      if (state !== 'hidden') last = null;
      wake();
    },
    setReduced(value) {
      reduced = value;
      wake();
    },
    // The connect pulse lights the planet for a moment.
    flash() {
      boost = PULSE_LIGHT;
      timers.clearTimeout(boostTimer);
      boostTimer = timers.setTimeout(() => {
        boost = null;
        wake();
      }, PULSE_LIGHT_MS);
      wake();
    },
    redraw: wake,
    stop() {
      pacer.stop();
      timers.clearTimeout(boostTimer);
    },
  };
}
