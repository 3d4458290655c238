import { describe, expect, it } from 'vitest';
import { createPlanetMotion, easeStep, frameWait, targetOf } from '../src/frame/motion.js';
import { createPacer } from '../src/frame/pacer.js';
import { manualTimers } from './timers.js';

function planet() {
  const timers = manualTimers();
  const drawn = [];
  const motion = createPlanetMotion({ draw: (v) => drawn.push(v), timers, now: timers.now });
  // Lets the loop run until it waits for the given time between frames.
  const runFor = (ms, step = 10) => {
    for (let t = 0; t < ms; t += step) {
      timers.frame();
      timers.advance(step);
    }
    timers.frame();
  };
  return { timers, drawn, motion, runFor };
}

describe('planet targets and easing', () => {
  it.each([
    ['disconnected', 0, 0], ['disconnecting', 0.1, 0], ['connecting', 0.2, 0],
    ['reconnecting', 0.3, 1], ['connected', 0.45, 0], ['unknown', 0, 0],
  ])('%s aims at light %d, warning %d', (conn, light, warn) => {
    expect(targetOf(conn)).toEqual({ light, warn });
  });

  it('moves by 1 - e^(-2.2 dt) of the way, dt at most 0.1 s', () => {
    expect(easeStep(0, 1, 0.05)).toBeCloseTo(1 - Math.exp(-0.11), 12);
    expect(easeStep(0, 1, 5)).toBeCloseTo(1 - Math.exp(-0.22), 12);
  });

  it.each([
    [{ settling: true, win: 'active', reduced: false }, 33],
    [{ settling: true, win: 'inactive', reduced: true }, 33],
    [{ settling: false, win: 'active', reduced: false }, 83],
    [{ settling: false, win: 'inactive', reduced: false }, 166],
    [{ settling: false, win: 'active', reduced: true }, 1000],
  ])('waits %o -> %i ms', (state, ms) => {
    expect(frameWait(state)).toBe(ms);
  });
});

describe('planet frame pacing', () => {
  it('paces 33 ms while settling and 83 ms once settled in an active window', () => {
    const { timers, motion, runFor } = planet();
    motion.setConn('connected');
    timers.frame();
    expect(timers.lastDelay).toBe(33);
    runFor(20000);
    expect(motion.values.light).toBeCloseTo(0.45, 2);
    expect(timers.lastDelay).toBe(83);
  });

  it('stops while hidden with the values at their targets, and restarts on a state change', () => {
    const { timers, drawn, motion, runFor } = planet();
    motion.setConn('connected');
    runFor(200);
    motion.setWin('hidden');
    runFor(200);
    expect(motion.running).toBe(false);
    expect(timers.pending).toBe(0);
    expect(drawn.at(-1)).toMatchObject({ light: 0.45, warn: 0 });

    const before = drawn.length;
    motion.setConn('reconnecting');
    expect(timers.pending).toBe(0);
    expect(drawn.length).toBe(before + 1);
    expect(drawn.at(-1)).toMatchObject({ light: 0.3, warn: 1 });

    motion.setWin('active');
    expect(motion.running).toBe(true);
    runFor(100);
    expect(drawn.length).toBeGreaterThan(before + 2);
  });

  it('freezes the clouds with reduced motion and waits a second between frames', () => {
    const { timers, drawn, motion, runFor } = planet();
    motion.setReduced(true);
    runFor(3000, 100);
    expect(new Set(drawn.map((d) => d.time))).toEqual(new Set([40]));
    expect(timers.lastDelay).toBe(1000);
  });

  it('lights up for the pulse and then goes back to the state target', () => {
    const { motion, runFor } = planet();
    motion.setConn('connected');
    runFor(5000);
    motion.flash();
    runFor(800);
    expect(motion.values.light).toBeGreaterThan(0.6);
    runFor(8000);
    expect(motion.values.light).toBeCloseTo(0.45, 2);
  });
});

describe('pacer', () => {
  it('runs a frame, waits as asked and stops on null until woken', () => {
    const timers = manualTimers();
    let left = 3;
    let frames = 0;
    const pacer = createPacer({ frame: () => frames++, next: () => (--left > 0 ? 50 : null), timers });
    pacer.wake();
    pacer.wake();
    expect(timers.frame()).toBe(1);
    timers.advance(50);
    timers.frame();
    timers.advance(50);
    timers.frame();
    expect(frames).toBe(3);
    expect(pacer.running).toBe(false);
    expect(timers.pending).toBe(0);
    left = 2;
    pacer.wake();
    timers.frame();
    expect(frames).toBe(4);
    pacer.stop();
    expect(timers.pending).toBe(0);
  });
});
