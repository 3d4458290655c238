import { describe, expect, it } from 'vitest';
import { crestOf, scaleOf } from '../src/frame/layout.js';
import { themeOf, themes, themeVariables } from '../src/frame/themes.js';
import { opensUpdateDialog } from '../src/shell/events.js';

describe('update dialog rule', () => {
  it.each([
    ['available', 'ready', false, true],
    ['ready', 'ready', false, false],
    ['idle', 'available', false, false],
    ['idle', 'available', true, true],
    ['available', 'downloading', true, true],
    ['downloading', 'downloading', true, false],
    ['downloading', 'idle', true, false],
    ['checking', 'error', false, false],
  ])('%s -> %s (forced %s) opens: %s', (before, status, forced, opens) => {
    expect(opensUpdateDialog({ status, forced }, before)).toBe(opens);
  });
});

describe('themes', () => {
  it.each([['', 'blue'], ['nope', 'blue'], [undefined, 'blue'], ['teal', 'teal'], ['olive', 'olive']])(
    'stored "%s" shows %s',
    (id, attr) => {
      expect(themeOf(id).attr).toBe(attr);
    },
  );

  it('has the six themes with the first one blue', () => {
    expect(themes.map((t) => t.name)).toEqual(['Синий', 'Фиолетовый', 'Бирюзовый', 'Серый', 'Розовый', 'Оливковый']);
  });

  it('derives the line colours at their opacities and washes with the line colour unless given', () => {
    expect(themeVariables(themes[0])).toMatchObject({
      '--accent-line': 'rgba(113, 163, 255, 0.6)',
      '--accent-line-soft': 'rgba(113, 163, 255, 0.25)',
      '--accent-wash': 'rgba(86, 144, 255, 0.1)',
    });
    expect(themeVariables(themeOf('rose'))['--accent-wash']).toBe('rgba(228, 166, 212, 0.1)');
  });
});

describe('crest', () => {
  it.each([
    [{ view: 'settings', hasServers: true, height: 760 }, 698],
    [{ view: 'home', hasServers: false, height: 760 }, 698],
    [{ view: 'all', hasServers: true, height: 760 }, 128],
    [{ view: 'conn', hasServers: true, height: 700 }, 134],
    [{ view: 'conn', hasServers: true, height: 760 }, 178],
    [{ view: 'home', hasServers: true, height: 700 }, 362],
    [{ view: 'home', hasServers: true, height: 760 }, 458],
    [{ view: 'home', hasServers: true, height: 900 }, 536],
    [{ view: 'home', hasServers: true, height: 1200 }, 614],
  ])('%o -> %i', (layout, crest) => {
    expect(crestOf(layout)).toBe(crest);
  });

  it('scales only past 1800 px', () => {
    expect(scaleOf(1200)).toBe(1);
    expect(scaleOf(2700)).toBe(1.5);
  });
});
