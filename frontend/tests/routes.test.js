import { describe, expect, it } from 'vitest';
import { clampTarget, itemAt, placement, ringOffset, startItem, step, wheelItems } from '../src/views/routes/carousel.js';
import { displayName, library, libraryDrawing, loadLibrary, searchLibrary } from '../src/views/routes/library.js';
import { hitText, syncLine, whenText } from '../src/views/routes/texts.js';
import { newSetId } from '../src/views/routes/work.js';

describe('carousel', () => {
  it.each([
    [1, 1000, 0],
    [3, 1000, 1],
    [4, 1000, 1],
    [10, 1000, 2],
    [10, 100, 0],
    [6, 164 * 6, 2],
  ])('%i items in %i px start on item %i', (n, width, at) => {
    expect(startItem(n, width)).toBe(at);
  });

  it('lies on the curve: lower and turned with the distance from the centre', () => {
    expect(placement(0)).toEqual({ x: 0, y: 0, turn: 0 });
    const p = placement(1);
    expect(p.x).toBe(164);
    expect(p.y).toBeCloseTo(0.0002 * 164 * 164);
    expect(p.turn).toBeCloseTo(Math.atan(0.0004 * 164));
    expect(placement(-1).y).toBeCloseTo(p.y);
  });

  it('wraps the ring the shortest way and names the item at a position', () => {
    expect(ringOffset(4, 0, 5)).toBe(-1);
    expect(ringOffset(1, 4, 5)).toBe(2);
    expect(itemAt(-1, 5)).toBe(4);
    expect(itemAt(7.4, 5)).toBe(2);
  });

  it('eases towards the target, never by more than 64 ms a frame, and settles', () => {
    const slow = step(0, 1, 1000);
    expect(slow.position).toBeCloseTo(1 - Math.exp(-64 / 110));
    expect(step(0.9995, 1, 16)).toEqual({ position: 1, done: true });
    expect(clampTarget(10, 2)).toBe(5);
    expect(clampTarget(-10, 2)).toBe(-1);
  });

  it.each([
    [{ deltaMode: 1, deltaX: 0, deltaY: 3 }, 1],
    [{ deltaMode: 0, deltaX: 0, deltaY: -120 }, -1],
    [{ deltaMode: 0, deltaX: 0, deltaY: 35 }, 0.25],
    [{ deltaMode: 0, deltaX: 0, deltaY: 0 }, 0],
  ])('wheel %j moves %f items', (event, items) => {
    expect(wheelItems(event)).toBeCloseTo(items);
  });
});

describe('set ids', () => {
  it.each([[0.123456789], [0.5], [0], [1e-12], [0.999999999]])('from %f: eight of a-z and 0-9', (r) => {
    expect(newSetId(() => r)).toMatch(/^[a-z0-9]{8}$/);
  });
});

describe('texts', () => {
  const now = new Date(2026, 11, 16, 15, 30).getTime();
  it('counts hits with grouped thousands and the right word', () => {
    expect(hitText(1234)).toBe('сработало 1\u202f234 раза');
    expect(hitText(11)).toBe('сработало 11 раз');
  });

  it.each([
    [new Date(2026, 11, 16, 9, 5), 'сегодня в 09:05'],
    [new Date(2026, 11, 15, 23, 59), 'вчера в 23:59'],
    [new Date(2026, 10, 3, 7, 0), '3 ноября в 07:00'],
  ])('%s reads %s', (at, text) => {
    expect(whenText(at.getTime(), now)).toBe(text);
  });

  const checked = new Date(2026, 11, 16, 9, 5).getTime();
  it.each([
    ['busy', { busy: true, error: 'x' }, false, 'Проверяем обновления наборов…', false],
    ['error', { checkedAt: checked, error: 'Зеркала недоступны' }, false, 'Зеркала недоступны', true],
    ['never', null, false, 'Наборы обновляются сами раз в день', false],
    ['named', { checkedAt: checked, updatedAt: checked, changed: 2, names: ['А', 'Б'] }, false, 'Обновлены наборы: А, Б, сегодня в 09:05', false],
    ['many', { checkedAt: checked, updatedAt: checked, changed: 5, names: ['1', '2', '3', '4', '5'], reconnected: true }, false,
      'Обновлено 5 наборов, VPN переподключился, чтобы их применить', false],
    ['current', { checkedAt: checked, changed: 0 }, false, 'Наборы актуальны, проверено сегодня в 09:05', false],
  ])('%s', (_, sync, busy, text, bad) => {
    expect(syncLine(sync, busy, now)).toEqual({ text, bad });
  });
});

describe('icon library search', () => {
  const data = {
    l: { 'gamepad-2': '', music: '', shield: '' },
    t: { 'gamepad-2': 'game controller', music: 'note sound', shield: 'security' },
    b: { youtube: ['YouTube', ''], steam: ['Steam', ''] },
  };
  it.each([
    ['', ['youtube', 'steam'], ['gamepad-2', 'music', 'shield']],
    [' GAME ', [], ['gamepad-2']],
    ['tube', ['youtube'], []],
    ['sec', [], ['shield']],
    ['zzz', [], []],
  ])('"%s"', (q, brands, icons) => {
    expect(searchLibrary(data, q)).toEqual({ brands, icons });
  });

  it('draws only what the file holds for a name, nothing a map inherits', async () => {
    const file = { l: { shield: '<path d="M1 1"/>' }, t: {}, b: { steam: ['Steam', 'M0 0h24'] } };
    await loadLibrary(async () => ({ ok: true, json: async () => file }));
    expect(library.status).toBe('ready');
    expect([libraryDrawing(library.data, 'l:shield'), libraryDrawing(library.data, 'b:steam')]).toEqual([
      { outline: '<path d="M1 1"/>' }, { logo: 'M0 0h24' },
    ]);
    for (const name of ['l:constructor', 'l:__proto__', 'b:toString', 'b:hasOwnProperty', 'l:missing', 'b:shield']) {
      expect(libraryDrawing(library.data, name), name).toBeNull();
    }
  });

  it('names brands by their title and icons by their words', () => {
    expect(displayName('b:youtube', data)).toBe('YouTube');
    expect(displayName('l:gamepad-2', data)).toBe('gamepad 2');
  });
});
