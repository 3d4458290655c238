import { describe, expect, it } from 'vitest';
import { isLink } from '../src/dialogs/paste.js';
import { countLine, subFacts, usage } from '../src/dialogs/parts/subfacts.js';
import { GRAPH_FLOOR, graphPoints, smooth } from '../src/views/home/graph.js';
import { cellOf, visibleCells } from '../src/views/home/grid.js';
import { groupDetail } from '../src/views/home/groups.js';
import {
  countryOf, expiryText, latencyOf, runningText, speedText, splitFlag, titleParts, updatedText,
} from '../src/views/home/words.js';

const NOW = new Date(2026, 11, 1, 12, 0, 0).getTime();
const DAY = 86400000;
const sec = (ms) => Math.floor(ms / 1000);

describe('expiry', () => {
  it.each([
    [0, ''],
    [sec(NOW - 1000), 'срок подписки истёк'],
    [sec(NOW), 'срок подписки истёк'],
    [sec(NOW + 3600000), 'истекает сегодня'],
    [sec(NOW + DAY), 'истекает сегодня'],
    [sec(NOW + DAY + 1000), 'действует ещё 2 дня'],
    [sec(NOW + 5 * DAY), 'действует ещё 5 дней'],
    [sec(NOW + 21 * DAY), 'действует ещё 21 день'],
    [sec(NOW + 30 * DAY), 'действует ещё 30 дней'],
    [sec(new Date(2027, 0, 15, 12).getTime()), 'действует до 15 января 2027'],
  ])('%d reads "%s"', (expire, text) => {
    expect(expiryText(expire, NOW)).toBe(text);
  });
});

describe('time words', () => {
  it.each([
    [0, 'ещё не обновлялась'],
    [NOW - 59000, 'обновлена только что'],
    [NOW - 60000, 'обновлена 1 мин назад'],
    [NOW - 59 * 60000, 'обновлена 59 мин назад'],
    [NOW - 3600000, 'обновлена 1 ч назад'],
    [NOW - DAY + 1, 'обновлена 23 ч назад'],
    [new Date(2026, 10, 5, 9).getTime(), 'обновлена 5 ноября'],
  ])('updated at %d reads "%s"', (at, text) => {
    expect(updatedText(at, NOW)).toBe(text);
  });

  it.each([
    [0, 'меньше минуты'],
    [59000, 'меньше минуты'],
    [60000, '1 мин'],
    [59 * 60000, '59 мин'],
    [3600000 + 5 * 60000, '1 ч 05 мин'],
    [26 * 3600000 + 42 * 60000, '26 ч 42 мин'],
  ])('%d ms running reads "%s"', (ms, text) => {
    expect(runningText(ms)).toBe(text);
  });
});

describe('latency and speed', () => {
  it.each([
    [1, 'быстрый', 'ok'], [100, 'быстрый', 'ok'], [101, 'средний', 'mid'],
    [250, 'средний', 'mid'], [251, 'медленный', 'bad'],
  ])('%i ms is %s', (ms, word, tone) => {
    expect(latencyOf(ms)).toEqual({ word, tone });
  });

  it.each([
    [0, '0,0 Мбит/с'], [125000, '1,0 Мбит/с'], [1234567, '9,9 Мбит/с'],
    [12_487_500, '99,9 Мбит/с'], [12_500_000, '100 Мбит/с'], [40_000_000, '320 Мбит/с'],
  ])('%d B/s reads "%s"', (bps, text) => {
    expect(speedText(bps)).toBe(text);
  });
});

describe('server country', () => {
  it('takes a leading flag and the name after it, and nothing from a name without one', () => {
    expect(splitFlag('🇩🇪 Германия')).toEqual({ code: 'DE', rest: 'Германия' });
    expect(splitFlag('🇩🇪Германия')).toEqual({ code: '', rest: '🇩🇪Германия' });
    expect(splitFlag('Германия')).toEqual({ code: '', rest: 'Германия' });
  });

  it('shows the exit country over a different flag, never over the EU or UN flags', () => {
    const nl = { exitCc: 'NL', exitLocation: 'Нидерланды, Амстердам' };
    expect(countryOf('🇩🇪 Германия', nl)).toEqual({
      code: 'nl',
      name: 'Германия',
      found: true,
      tip: 'В названии сервера указана другая страна (DE), но проверка показала иначе.\nСервер выходит в интернет здесь: Нидерланды, Амстердам',
    });
    expect(countryOf('🇪🇺 Европа', nl)).toMatchObject({ code: 'eu', found: false });
    expect(countryOf('🇺🇳 Мир', nl)).toMatchObject({ code: 'un', found: false });
    expect(countryOf('🇳🇱 Амстердам', nl)).toMatchObject({ code: 'nl', found: false, tip: '' });
    expect(countryOf('Быстрый', { exitCc: 'FI', exitLocation: '' })).toEqual({
      code: 'fi', name: 'Быстрый', found: true, tip: 'Страну определила проверка серверов: FI',
    });
    expect(countryOf('🇩🇪 Германия', null)).toMatchObject({ code: 'de', found: false });
    expect(countryOf(`🇩🇪 ${'я'.repeat(5000)}`, null)).toMatchObject({ code: 'de', name: `${'я'.repeat(200)}…` });
  });

  it('splits the product name off a group title', () => {
    expect(titleParts('Tarnwick Rarid · Pro')).toEqual({ lead: 'Tarnwick', brand: ' Rarid · Pro' });
    expect(titleParts('Мои серверы')).toEqual({ lead: 'Мои серверы', brand: '' });
  });
});

describe('server grid', () => {
  it('fills columns top to bottom', () => {
    expect(visibleCells(5, 2, 0, 400).map((c) => [c.index, c.row, c.column])).toEqual([
      [0, 0, 0], [1, 1, 0], [2, 2, 0], [3, 0, 1], [4, 1, 1],
    ]);
    expect(cellOf(4, 5, 3)).toEqual({ row: 0, column: 2 });
  });

  it('draws only the rows inside the band', () => {
    const cells = visibleCells(200, 2, 400, 800);
    expect(cells.length).toBe(20);
    expect(Math.min(...cells.map((c) => c.row))).toBe(10);
    expect(visibleCells(200, 2, -900, -100)).toEqual([]);
  });
});

describe('graph', () => {
  it('smooths 1-2-1 with the ends repeated', () => {
    expect(smooth([0, 4, 0])).toEqual([1, 2, 1]);
    expect(smooth([8])).toEqual([8]);
  });

  it('scales to the maximum but never below 256 KiB/s', () => {
    const low = graphPoints([GRAPH_FLOOR / 2, GRAPH_FLOOR / 2], 390, 100);
    expect(low).toBe('380.0,50.0 390.0,50.0');
    const high = graphPoints([GRAPH_FLOOR * 4, GRAPH_FLOOR * 4], 390, 100);
    expect(high).toBe('380.0,0.0 390.0,0.0');
  });
});

describe('links', () => {
  it.each([
    ['https://panel.example/sub', true], ['HTTP://x', true], ['VLESS://id@h:443', true], ['vmess://e30=', true],
    ['trojan://p@h:1', true], ['ss://x', true], ['hysteria2://x', true], ['Hy2://x', true],
    ['tg://resolve', false], ['просто текст', false], ['', false],
    [`https://${'a'.repeat(3991)}`, true], [`https://${'a'.repeat(3992)}`, false],
  ])('%s is a link: %s', (text, ok) => {
    expect(isLink(text)).toBe(ok);
  });
});

describe('subscription facts', () => {
  const sub = (info) => ({ url: 'https://p/s', local: false, updatedAt: 0, servers: [{}, {}], info });

  it.each([
    [0, 0, ''], [69, 100, ''], [70, 100, 'amber'], [89, 100, 'amber'], [90, 100, 'red'], [150, 100, 'red'],
  ])('%i of %i tones the bar "%s"', (used, total, tone) => {
    expect(usage({ download: used, upload: 0, total }).tone).toBe(tone);
  });

  it('caps the bar, keeps the rest at 0 and shows no bar nor rest without a limit', () => {
    expect(usage({ download: 150, upload: 0, total: 100 }).share).toBe(1);
    const over = subFacts(sub({ download: 2048, upload: 0, total: 1024 }), NOW);
    expect(over.find((f) => f.label === 'Осталось').value).toBe('0 Б');
    const open = subFacts(sub({ download: 2048, upload: 1024, total: 0, supportUrl: 'https://t.example/help' }), NOW);
    expect(open.map((f) => [f.label, f.value])).toEqual([
      ['Израсходовано', '3 КБ'], ['Список серверов', 'ещё не обновлялся'], ['Поддержка', 't.example'],
    ]);
    expect(usage({ download: 5, total: 0 }).total).toBe(0);
  });

  it('counts servers and days left', () => {
    expect(countLine(sub({ expireEpochSec: sec(NOW + 3 * DAY) }), NOW)).toEqual({ line: '2 сервера', tail: 'осталось 3 дня', soon: true });
    expect(countLine(sub({ expireEpochSec: sec(NOW - 1) }), NOW)).toMatchObject({ tail: 'срок истёк', soon: true });
    expect(countLine(sub({}), NOW)).toEqual({ line: '2 сервера', tail: '', soon: false });
  });
});

describe('group detail', () => {
  const fetched = { local: false, updatedAt: NOW - 120000, info: { updateIntervalHours: 6, total: 0, upload: 0, download: 0 }, servers: [] };
  it('joins the parts of each view', () => {
    expect(groupDetail(fetched, { all: false, now: NOW })).toBe('');
    expect(groupDetail(fetched, { all: true, now: NOW, refreshHours: 0 })).toBe('обновляется раз в 6 ч');
    expect(groupDetail(fetched, { all: true, now: NOW, refreshHours: 1 })).toBe('обновляется раз в час');
    const local = { ...fetched, local: true, info: { download: 1024 } };
    expect(groupDetail(local, { all: false, now: NOW })).toBe('ключи, добавленные вручную');
    expect(groupDetail(local, { all: true, now: NOW })).toBe('ключи, добавленные вручную · израсходовано 1 КБ');
    expect(groupDetail({ ...local, info: {} }, { all: true, now: NOW })).toBe('ключи, добавленные вручную');
  });
});
