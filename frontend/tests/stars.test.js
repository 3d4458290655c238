import { describe, expect, it } from 'vitest';
import { layoutStars, lcg, STAR_SEED } from '../src/frame/stars.js';

describe('star layout', () => {
  it('is the same sky for the same size, on every run', () => {
    expect(layoutStars(1200, 760)).toEqual(layoutStars(1200, 760));
  });

  it('is laid out again for another size', () => {
    expect(layoutStars(1366, 768)).not.toEqual(layoutStars(1200, 760));
  });

  it('draws its numbers from the fixed generator', () => {
    const next = lcg(STAR_SEED);
    const first = ((Math.imul(STAR_SEED, 1664525) + 1013904223) >>> 0) / 2 ** 32;
    expect(next()).toBe(first);
    const values = Array.from({ length: 1000 }, next);
    expect(Math.min(...values)).toBeGreaterThanOrEqual(0);
    expect(Math.max(...values)).toBeLessThan(1);
  });

  it.each([[1200, 760], [980, 660], [1920, 1080]])('keeps the limits at %ix%i', (w, h) => {
    const stars = layoutStars(w, h);
    const sparkles = stars.filter((s) => s.sparkle);
    const dots = stars.filter((s) => !s.sparkle);
    expect(sparkles.length).toBeGreaterThan(0);
    expect(sparkles.length).toBeLessThanOrEqual(Math.min(34, (w * h) / 42000));
    expect(dots.length).toBeGreaterThan(0);
    expect(dots.length).toBeLessThanOrEqual(Math.min(320, (w * h) / 5200));
    for (const s of sparkles) expect(s.r).toBeGreaterThanOrEqual(3.5);
    for (const s of sparkles) expect(s.r).toBeLessThanOrEqual(7);
    for (const s of dots) expect(s.r).toBeGreaterThanOrEqual(0.4);
    for (const s of dots) expect(s.r).toBeLessThanOrEqual(1.3);
    for (const s of stars) {
      expect(s.x).toBeGreaterThanOrEqual(16);
      expect(s.x).toBeLessThanOrEqual(w - 16);
    }
  });

  it('places no two stars closer than their gap, across the vertical wrap too', () => {
    const h = 760;
    const stars = layoutStars(1200, h);
    for (let i = 0; i < stars.length; i++) {
      for (let j = i + 1; j < stars.length; j++) {
        const a = stars[i];
        const b = stars[j];
        const dy = Math.min(Math.abs(a.y - b.y), h - Math.abs(a.y - b.y));
        const room = a.r + b.r + 7 + (a.sparkle || b.sparkle ? 10 : 0);
        expect(Math.hypot(a.x - b.x, dy)).toBeGreaterThanOrEqual(room - 1e-9);
      }
    }
  });
});
