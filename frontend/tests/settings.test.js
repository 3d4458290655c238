import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { balancerReport, currentNodes, nodeName, recentSwitches, trafficSize } from '../src/dialogs/balancer.js';
import { progressLine, progressPercent, updateTitle } from '../src/dialogs/update-texts.js';
import { intervalInForce } from '../src/views/settings/refresh.js';
import { entryHead, entryNote, reportsHead, resultError, resultLine } from '../src/views/settings/reports.js';
import {
  addApp,
  applyMaps,
  differs,
  listEntries,
  matches,
  removeApp,
  restoreApp,
  workingCopy,
} from '../src/views/settings/split.js';
import { checkOutcome, statusLine } from '../src/views/settings/updates.js';

process.env.TZ = 'UTC';

const fixture = (name) =>
  JSON.parse(readFileSync(new URL(`../../tests/page/fixtures/settings/${name}.json`, import.meta.url), 'utf8'));

const stored = {
  splitMode: 'bypass',
  splitApps: ['Telegram.exe', 'steam.exe'],
  splitLabels: { 'Telegram.exe': 'Telegram Desktop' },
  splitPaths: { 'steam.exe': '/usr/games/steam.exe' },
};

describe('split working copy', () => {
  it('takes "off" and an empty list from settings that never had a split', () => {
    const copy = workingCopy({});
    expect(copy).toMatchObject({ mode: 'off', apps: [] });
    expect(differs(copy, {})).toBe(false);
  });

  it('switches "off" to "bypass" with the first program and keeps its title, icon and path', () => {
    const copy = workingCopy({});
    expect(addApp(copy, { name: 'Telegram.exe', title: 'Telegram Desktop', icon: '', path: '/opt/t' })).toBe('added');
    expect(copy.mode).toBe('bypass');
    expect(applyMaps(copy)).toEqual({ labels: { 'Telegram.exe': 'Telegram Desktop' }, icons: {}, paths: { 'Telegram.exe': '/opt/t' } });
  });

  it('ignores an answer without a name and refuses a name it holds in another letter case', () => {
    const copy = workingCopy(stored);
    expect(addApp(copy, { name: '', title: 'x' })).toBe('ignored');
    expect(addApp(copy, { name: 'TELEGRAM.EXE' })).toBe('present');
    expect(copy.apps).toEqual(stored.splitApps);
  });

  it('is back to the stored list after removing a program and taking it back, wherever it stood', () => {
    const copy = workingCopy(stored);
    removeApp(copy, 'telegram.exe');
    expect(differs(copy, stored)).toBe(true);
    restoreApp(copy, 'Telegram.exe', stored);
    expect(copy.apps).toEqual(stored.splitApps);
    expect(differs(copy, stored)).toBe(false);
  });

  it('still differs after a change of letter case alone', () => {
    const copy = workingCopy(stored);
    removeApp(copy, 'steam.exe');
    addApp(copy, { name: 'Steam.exe' });
    expect(differs(copy, stored)).toBe(true);
  });

  it('lists stored programs with their marks, then the new ones, labels without ".exe"', () => {
    const copy = workingCopy(stored);
    removeApp(copy, 'steam.exe');
    addApp(copy, { name: 'Discord.EXE' });
    expect(listEntries(copy, stored).map((e) => [e.label, e.mark, e.path])).toEqual([
      ['Telegram Desktop', '', ''],
      ['steam', 'removed', '/usr/games/steam.exe'],
      ['Discord', 'new', ''],
    ]);
  });

  it('leaves maps of programs no longer chosen out of what it applies', () => {
    const copy = workingCopy(stored);
    removeApp(copy, 'Telegram.exe');
    expect(applyMaps(copy)).toEqual({ labels: {}, icons: {}, paths: { 'steam.exe': '/usr/games/steam.exe' } });
  });

  it.each([
    ['  TELE ', true],
    ['desktop', true],
    ['steam', false],
    ['', true],
  ])('search "%s" over Telegram matches: %s', (search, hit) => {
    expect(matches({ name: 'Telegram.exe', title: 'Telegram Desktop' }, search)).toBe(hit);
  });
});

describe('subscription refresh words', () => {
  it.each([
    [1, 0, 'раз в час'],
    [3, 0, 'раз в 3 часа'],
    [6, 12, 'раз в 6 часов, хотя подписка просит раз в 12 часов'],
    [24, 1, 'раз в 24 часов, хотя подписка просит раз в час'],
    [0, 12, 'раз в 12 часов, так задано подпиской'],
    [0, 0, 'раз в час: подписка свой интервал не задаёт'],
  ])('setting %i, asked %i: %s', (setting, asked, text) => {
    expect(intervalInForce(setting, asked)).toBe(text);
  });
});

describe('updates page', () => {
  it.each([
    [{ status: 'ready', version: '1.5.0' }, 'Версия 1.5.0 скачана и установится при следующем запуске.'],
    [{ status: 'downloading', version: '1.5.0', background: true }, 'Скачиваем версию 1.5.0 в фоне, она установится при следующем запуске.'],
    [{ status: 'available', version: '1.5.0' }, 'Доступна версия 1.5.0'],
    [{ status: 'idle', enabled: true }, 'Обновления скачиваются сами и устанавливаются при следующем запуске.'],
    [{ status: 'idle', enabled: false }, 'В этой сборке проверка обновлений выключена.'],
  ])('%o reads "%s"', (update, line) => {
    expect(statusLine(update)).toBe(line);
  });

  it.each([
    [{ status: 'available', version: '1.5.0' }, '1.5.0', { toast: 'Есть версия 1.5.0', kind: 'info' }],
    [{ status: 'available', version: '1.6.0' }, '1.5.0', { dialog: true }],
    [{ status: 'available', version: '1.5.0' }, '', { dialog: true }],
    [{ status: 'idle' }, '', { toast: 'У вас последняя версия', kind: 'ok' }],
    [{ status: 'error', error: 'нет связи' }, '', { toast: 'нет связи', kind: 'error' }],
    [{ status: 'checking' }, '', null],
  ])('a check answering %o after "%s" gives %o', (update, before, outcome) => {
    expect(checkOutcome(update, before)).toEqual(outcome);
  });
});

describe('update dialog', () => {
  it.each([
    [{ status: 'installing' }, 'Устанавливаем обновление'],
    [{ status: 'downloading', forced: true }, 'Скачиваем обновление'],
    [{ status: 'ready', version: '1.5.0' }, 'Версия 1.5.0 готова'],
    [{ status: 'error' }, 'Обновление не скачалось'],
    [{ status: 'available', forced: true, version: '1.5.0' }, 'Нужно обновить программу'],
    [{ status: 'available', version: '1.5.0' }, 'Доступна версия 1.5.0'],
  ])('%o is titled "%s"', (update, title) => {
    expect(updateTitle(update)).toBe(title);
  });

  it('caps the progress at 100 %, is full while installing and empty without a total', () => {
    expect(progressPercent({ status: 'downloading', done: 300, total: 200 })).toBe(100);
    expect(progressPercent({ status: 'downloading', done: 50, total: 200 })).toBe(25);
    expect(progressPercent({ status: 'downloading', done: 50, total: 0 })).toBe(0);
    expect(progressPercent({ status: 'installing', done: 0, total: 0 })).toBe(100);
  });

  it('words the download in the foreground and in the background', () => {
    const base = { status: 'downloading', done: 2 * 1024 * 1024, total: 10 * 1024 * 1024 };
    expect(progressLine(base)).toBe('2,0 МБ из 10,0 МБ. Окно можно закрыть, загрузка продолжится.');
    expect(progressLine({ ...base, background: true })).toBe(
      '2,0 МБ из 10,0 МБ. Качаем в фоне, обновление установится при следующем запуске программы.',
    );
  });
});

describe('balancer words', () => {
  const state = fixture('balancer');

  it.each([
    [0, '—'],
    [100, '1 КБ'],
    [512 * 1024, '512 КБ'],
    [1024 * 1024, '1024 КБ'],
    [5347737, '5,1 МБ'],
    [3 * 1024 ** 3, '3,00 ГБ'],
  ])('%i bytes read %s', (bytes, text) => {
    expect(trafficSize(bytes)).toBe(text);
  });

  it('names a node by its endpoint and tag, by its tag alone, or a dash', () => {
    expect(nodeName(state, 'proxy-2')).toBe('nl1.panel.example:443 (proxy-2)');
    expect(nodeName(state, 'direct')).toBe('direct');
    expect(nodeName(state, '')).toBe('—');
  });

  it('counts several nodes at once only when traffic tells the current one', () => {
    const both = { ...state, active: ['proxy-1', 'proxy-2'] };
    expect(currentNodes(both)).toBe('nl1.panel.example:443 (proxy-2)');
    expect(currentNodes({ ...both, byTraffic: true })).toBe(
      '2 узла сразу: de1.panel.example:443 (proxy-1), nl1.panel.example:443 (proxy-2)',
    );
  });

  it('lists at most 60 switches, newest first', () => {
    const switches = Array.from({ length: 70 }, (_, i) => ({ at: i, from: '', to: `n${i}`, reason: '' }));
    const recent = recentSwitches({ switches });
    expect(recent).toHaveLength(60);
    expect(recent[0].to).toBe('n69');
  });

  it('copies the report in its fixed format', () => {
    const now = Date.UTC(2026, 11, 1, 10, 5, 0);
    expect(balancerReport({ appName: 'Tarnwick Rarid', mode: 'proxy', now, state })).toBe(
      [
        'Tarnwick Rarid · балансировщик · 01.12.2026 10:05:00',
        'Режим: прокси; узел определяется по журналу ядра',
        'Стратегия: leastPing, узлов: 2, сессия с 01.12.2025 10:00:00',
        'Сейчас: nl1.panel.example:443 (proxy-2)',
        'Строк журнала ядра разобрано: о выборе узла 20, о пробах 41',
        '',
        'Узлы:',
        '  de1.panel.example:443 · VLESS · TCP · TLS · proxy-1 · не отвечает (i/o timeout) · соединений 3, трафик 512 КБ, за последние 8 с принято —',
        '  nl1.panel.example:443 · VLESS · XHTTP · TLS · proxy-2 · отвечает, 92 мс · соединений 17, трафик 5,1 МБ, за последние 8 с принято 80 КБ',
        '',
        'Смены узла (2):',
        '  10:01:00 de1.panel.example:443 (proxy-1) — первый узел',
        '  10:02:00 de1.panel.example:443 (proxy-1) → nl1.panel.example:443 (proxy-2) — узел перестал отвечать',
        '',
        'Настройки из конфигурации:',
        '{\n  "strategy": "leastPing"\n}',
      ].join('\n'),
    );
  });

  it('tells the traffic mode, an unnamed strategy and an unprobed node, and leaves out unknown settings', () => {
    const quiet = {
      ...state,
      byTraffic: true,
      strategy: '',
      settings: '',
      switches: null,
      nodes: [{ ...state.nodes[0], probed: false }],
    };
    const report = balancerReport({ appName: 'X', mode: 'tun', now: 0, state: quiet }).split('\n');
    expect(report[1]).toBe('Режим: TUN; узел определяется по счётчикам трафика (журнал ядра недоступен)');
    expect(report[2]).toMatch(/^Стратегия: не задана, узлов: 2/);
    expect(report[7]).toContain('· ещё не проверен ·');
    expect(report.at(-1)).toBe('Смены узла (0):');
  });
});

describe('health reports', () => {
  const [sent, skipped] = fixture('health-log');

  it('asks the panel interval in whole minutes, never below 5', () => {
    expect(reportsHead([sent])).toMatch(/^Панель просит отчёт раз в 30 мин: /);
    expect(reportsHead([{ every: 60 }])).toMatch(/^Панель просит отчёт раз в 5 мин: /);
    expect(reportsHead([{ every: 0 }])).toMatch(/^Если панель подписки просит отчёты/);
  });

  it('heads an entry with its status, code, title, time, origin and count', () => {
    expect(entryHead(sent)).toBe('Принят · 200 · Основная подписка · 1 дек 10:00:00 · вручную · panel.example · 1 из 2 работают');
    expect(entryHead(skipped)).toBe('Не отправлялся · Подписка · 1 дек 09:00:00 · panel.example');
  });

  it('adds the network facts to the note only when there are results', () => {
    expect(entryNote(sent)).toBe(
      'Отчёт принят. Интернет напрямую есть · VPN выключен · Wi‑Fi · IP 203.0.113.7 · 2,1 КБ.',
    );
    expect(entryNote(skipped)).toBe('Панель не прислала серверов для проверки.');
    expect(entryNote({ ...sent, direct: false, vpn: true, mode: 'whitelist', foreignVpn: true, ip: '', bytes: 0, netType: 'lte' })).toBe(
      'Отчёт принят. Интернет напрямую не открылся — панель не засчитает отказы · VPN включён · lte · сеть с белыми списками · интернет идёт через чужой VPN — панель не учтёт этот отчёт.',
    );
  });

  it.each([
    ['tls', 'ошибка TLS'],
    ['no_traffic', 'нет данных'],
    ['weird', 'weird'],
    ['', 'другая ошибка'],
    [undefined, 'другая ошибка'],
  ])('result error %s reads %s', (code, text) => {
    expect(resultError(code)).toBe(text);
  });

  it('lines a result with its format, name, protocol, endpoints and outcome', () => {
    expect(sent.results.map(resultLine)).toEqual([
      { format: 'ссылка', name: '🇩🇪 Германия', what: 'vless · de1.panel.example:443', outcome: '84 мс' },
      { format: 'JSON', name: '—', what: 'vmess · nl1.panel.example:443, nl2.panel.example:443', outcome: 'ошибка TLS' },
    ]);
  });
});
