// The settings pages, the Guard, update and developer dialogs and the reports page against the
// fake host.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { bootWith, fixture } from './kit/fixtures.mjs';
import { callsOf, emit, shot } from './kit/browser.mjs';
import { onLinux } from './kit/linux-words.mjs';
import { pageSuite } from './kit/suite.mjs';

const { withPage } = pageSuite();

const runningApps = fixture('settings/running-apps');
const releases = fixture('settings/releases');
const healthLog = fixture('settings/health-log');
const balancer = fixture('settings/balancer');
const goodGuard = { installed: true, compatible: true, updateBlock: true, outdated: false };
const connectedState = { ...bootWith().state, conn: 'connected', activeKey: 'a1b2c3d4e5f60718' };

// Handlers put into the page before it starts: fixed answers and refusals by operation name.
function scripted({ answers = {}, failures = {} }) {
  const fake = window.__fakeHost;
  fake.handlers.SetSplit = (mode, apps, labels, icons, paths) => {
    fake.boot.settings = { ...fake.boot.settings, splitMode: mode, splitApps: apps, splitLabels: labels, splitIcons: icons, splitPaths: paths };
    return fake.boot.settings;
  };
  for (const [name, value] of Object.entries(answers)) window.__fakeHost.handlers[name] = () => value;
  for (const [name, text] of Object.entries(failures)) window.__fakeHost.handlers[name] = () => Promise.reject(text);
}

const app = (page, fn, arg) => page.evaluate(fn, arg);
const settingsOf = (page) => app(page, () => window.__fakeHost.page.appState.settings);
const toastTexts = (page) => page.locator('.toast .toast-text').allTextContents();
const pane = (page) => page.locator('section.settings');
// The local time of day, as the page writes it.
const clock = (ms) => new Date(ms).toTimeString().slice(0, 8);

async function openSettings(page, sub = 'main') {
  await app(page, (s) => {
    const a = window.__fakeHost.page.appState;
    a.view = 'settings';
    a.settingsPage = s;
  }, sub);
  await pane(page).waitFor();
}

async function waitToast(page, text) {
  await page.locator('.toast', { hasText: text }).first().waitFor();
}

function refuse(page, name, text) {
  return app(page, ([n, t]) => {
    window.__fakeHost.handlers[n] = () => Promise.reject(t);
  }, [name, text]);
}

// Every page's own texts in the design's words (the Linux build's changes of wording are applied
// in one place, kit/linux-words.mjs), with the data of the fixtures where a text carries some.
const pageTexts = {
  main: [
    'Настройки', 'Подключение', 'Запускать вместе с Windows', 'Программа стартует свёрнутой и возвращает VPN, если он был включён.',
    'Включать VPN при запуске программы', 'Даже если в прошлый раз вы его отключили.', 'Интернет только через VPN',
    'Если VPN оборвётся, интернет встанет на паузу, пока связь не вернётся. Пока VPN включён, игры и программы, которые идут напрямую, остаются без интернета.',
    'Если сервер перестал отвечать', 'Ждать выбранный сервер', 'Переключиться на другой сервер', 'Не переключаться', 'Программа',
    'Цвет оформления', 'Сворачивать при закрытии',
    'Крестик прячет окно, VPN продолжает работать. Выйти можно через значок рядом с часами.', 'Сообщать о сбоях VPN',
    'Анонимная статистика',
    'Раз в день сообщать, что программой пользуются, и отправлять отчёт, если что-то сломалось. В отчёте журнал программы без ссылок, ключей и адресов.',
    'Исключения для программ', 'Правила для сайтов', 'Обновления', 'Помощь', 'Ремонт', 'Для опытных', 'Tarnwick Rarid', '1.4.0',
    'Выйти из программы', 'VPN отключится', 'VPN отключён', 'Подключить',
  ],
  split: [
    'Исключения для программ', 'Какие программы идут через VPN', 'Все программы', 'через VPN', 'Выбранные без VPN',
    'остальные через VPN', 'Выбранные через VPN', 'остальные без VPN',
    'Исключений нет: действует режим, выбранный на главном экране.', 'Добавить программу',
  ],
  updates: [
    'Обновления', 'Tarnwick Rarid 1.4.0', 'Обновления скачиваются сами и устанавливаются при следующем запуске.', 'Проверить',
    'Что нового в версиях',
  ],
  help: [
    'Помощь', 'Не подключается?', 'Скопируйте отчёт и отправьте его в поддержку: по нему видно, что пошло не так.',
    'Скопировать отчёт', 'Личный кабинет', 'Показать журнал', 'Папка с журналами',
  ],
  repair: [
    'Ремонт', 'Режим «Всё, включая игры» не запускается?',
    'Программа отключит VPN и проверит помощника Windows, сетевой адаптер и свои файлы. Что сможет, починит, а потом попробует поднять адаптер, не трогая интернет. Это займёт до двух минут.',
    'Проверить и починить', 'Переустановить помощника',
    'После проверки здесь появится подробный журнал. Если режим так и не заработает, скопируйте журнал и отправьте в поддержку: по нему видно, что именно не так.',
  ],
  advanced: [
    'Для опытных', 'Что идёт через VPN', 'Браузеры и программы',
    'Системный прокси Windows: через VPN идут программы, которые слушаются его настроек. Права администратора не нужны.',
    'Всё, включая игры', 'новый режим',
    'Виртуальный сетевой адаптер (TUN): через VPN идёт всё, включая игры и программы без поддержки прокси. Нужен помощник Windows.',
    'Номер этого компьютера в подписке',
    'По нему личный кабинет считает устройства. С новым номером компьютер считается новым устройством.', 'Новый',
    'Адрес проверки интернета', 'Если поле пустое, проверяется https://cp.cloudflare.com/.', 'Свои DNS-серверы', 'Адреса через запятую. Если поле пустое, берутся DNS-серверы из подписки.',
    'Как часто обновлять подписки',
    'Программа сама подтягивает свежий список серверов. Обычно интервал задаёт подписка; здесь можно поставить свой.',
    'Как задано подпиской', '1 ч', '3 ч', '6 ч', '12 ч', '24 ч', 'Основная подписка: раз в 12 часов, хотя подписка просит раз в 12 часов',
    'Проверка серверов при запуске', 'Выбранную подписку', 'Все подписки', 'Не проверять', 'Технические подробности серверов',
    'Протокол и транспорт видно в подсказке, если навести мышь на сервер.', 'Страна выхода при проверке серверов',
    '«Проверить» дополнительно узнаёт, из какой страны сервер выходит в интернет. Проверка идёт дольше.',
    'DNS сети для DNS-туннелей',
    'Помогает серверам-туннелям через DNS работать там, где наружу пускают только DNS оператора. Оператор при этом видит, что такие запросы идут.',
    'Для разработчиков', 'Журнал в реальном времени, отладка балансировщиков, конфигурация работающего ядра.', 'Открыть',
    'Ядро Xray 25.10.15',
  ],
  reports: [
    'Отчёты', 'Отчёты о серверах', 'Проверить и отправить',
    'Панель просит отчёт раз в 30 мин: программа проверяет все серверы подписки напрямую, мимо VPN, и отправляет итог. Видно только в Dev.',
    'Принят · 200 · Основная подписка', 'вручную · panel.example · 1 из 2 работают', 'Не отправлялся · Подписка',
  ],
};

// Spaces as the page lays them out, so a text broken over source lines still compares.
const squeeze = (text) => text.replace(/\s+/g, ' ');

async function checkTexts(page, name) {
  const shown = squeeze(await pane(page).innerText());
  for (const text of pageTexts[name].map(onLinux)) assert.ok(shown.includes(text), `${name}: "${text}" is shown`);
}

describe('settings pages', () => {
  it('shows each page with its texts, the reports entry only in the dev edition', async () => {
    const answers = { RunningApps: runningApps, Releases: releases, HealthInfo: { log: healthLog, busy: false } };
    await withPage({ boot: bootWith({ channel: 'dev' }), setup: scripted, setupArg: { answers } }, async (page) => {
      await openSettings(page);
      await pane(page).getByRole('button', { name: 'Отчёты' }).waitFor();
      for (const name of Object.keys(pageTexts)) {
        if (name !== 'main') await pane(page).locator(`.page-link[data-page="${name}"]`).click();
        await pane(page).locator('.title', { hasText: name === 'main' ? 'Настройки' : pageTexts[name][0] }).waitFor();
        if (name === 'updates') await pane(page).getByText('1.5.0').first().waitFor();
        if (name === 'reports') await pane(page).locator('.entry').nth(1).waitFor();
        await checkTexts(page, name);
        await shot(page, `settings-${name}`);
        if (name !== 'main') await pane(page).getByRole('button', { name: 'Настройки' }).click();
      }
      await pane(page).getByRole('button', { name: 'Назад' }).click();
      await pane(page).waitFor({ state: 'detached' });
      assert.equal(await app(page, () => window.__fakeHost.page.appState.view), 'home');
    });
    await withPage({}, async (page) => {
      await openSettings(page);
      assert.equal(await pane(page).locator('.page-link').count(), 6);
      assert.equal(await pane(page).getByRole('button', { name: 'Отчёты' }).count(), 0);
      await app(page, () => (window.__fakeHost.page.appState.settingsPage = 'reports'));
      assert.equal(await pane(page).getByText('Отчёты о серверах').count(), 0);
      assert.equal((await callsOf(page, 'HealthInfo')).length, 0);
    });
  });

  it('stores switches and radio choices, moves radios with the arrow keys and keeps a refused switch as stored', async () => {
    await withPage({ setup: scripted, setupArg: { failures: {} } }, async (page) => {
      await openSettings(page);
      await pane(page).getByRole('switch', { name: 'Сообщать о сбоях VPN' }).click();
      await page.waitForFunction(() => window.__fakeHost.calls.some((c) => c.name === 'SetSetting' && c.args[0] === 'notifications'));
      assert.deepEqual((await callsOf(page, 'SetSetting')).at(-1), ['notifications', 'false']);

      const group = pane(page).getByRole('radiogroup', { name: 'Если сервер перестал отвечать' });
      await group.getByRole('radio', { name: 'Ждать выбранный сервер' }).focus();
      await page.keyboard.press('ArrowUp');
      await group.getByRole('radio', { name: 'Не переключаться', checked: true }).waitFor();
      assert.equal((await settingsOf(page)).reconnectPriority, 'stay');
      await page.keyboard.press('ArrowRight');
      await group.getByRole('radio', { name: 'Ждать выбранный сервер', checked: true }).waitFor();

      await refuse(page, 'SetSetting', 'Автозапуск не включился: нет доступа к папке');
      await pane(page).getByRole('switch', { name: 'Запускать вместе с системой' }).click();
      await waitToast(page, 'Автозапуск не включился: нет доступа к папке');
      assert.equal(await pane(page).getByRole('switch', { name: 'Запускать вместе с системой' }).getAttribute('aria-checked'), 'false');
    });
  });
});

describe('split tunnelling', () => {
  const applyBar = (page) => pane(page).locator('.apply-bar');

  it('switches the copy to "bypass" with the first program and clears the apply bar when a removal is undone', async () => {
    await withPage({ setup: scripted, setupArg: { answers: { RunningApps: runningApps } } }, async (page) => {
      await openSettings(page, 'split');
      await pane(page).getByRole('button', { name: 'Добавить программу' }).click();
      const dialog = page.getByRole('dialog', { name: 'Добавить программу' });
      await dialog.getByRole('button', { name: 'Telegram Desktop' }).waitFor();
      await shot(page, 'settings-split-add');
      await dialog.getByRole('searchbox').fill('  STEAM ');
      await dialog.getByRole('button', { name: 'steam' }).waitFor();
      assert.equal(await dialog.locator('.app').count(), 1);
      await dialog.getByRole('searchbox').fill('нет такой');
      await dialog.getByText('Среди открытых программ такой нет').waitFor();
      await dialog.getByRole('searchbox').fill('');
      await dialog.getByRole('button', { name: 'Telegram Desktop' }).click();
      await dialog.waitFor({ state: 'detached' });

      await pane(page).getByRole('radio', { name: /Выбранные без VPN/, checked: true }).waitFor();
      await pane(page).getByText('1 программа').waitFor();
      await pane(page).getByText('новая').waitFor();
      await applyBar(page).getByText('Изменения не применены').waitFor();
      await shot(page, 'settings-split-changed');

      await applyBar(page).getByRole('button', { name: 'Применить' }).click();
      await waitToast(page, 'Правила для программ сохранены');
      assert.deepEqual((await callsOf(page, 'SetSplit')).at(-1), [
        'bypass', ['Telegram.exe'], { 'Telegram.exe': 'Telegram Desktop' }, {}, { 'Telegram.exe': '/opt/telegram/Telegram.exe' },
      ]);
      await applyBar(page).waitFor({ state: 'detached' });

      await pane(page).getByRole('button', { name: 'Убрать' }).click();
      await pane(page).getByText('будет убрана').waitFor();
      await applyBar(page).waitFor();
      await pane(page).getByRole('button', { name: 'Добавить программу' }).click();
      await dialog.getByRole('button', { name: 'Telegram Desktop' }).click();
      await applyBar(page).waitFor({ state: 'detached' });

      await pane(page).getByRole('button', { name: 'Добавить программу' }).click();
      await dialog.getByRole('button', { name: /Telegram Desktop/ }).waitFor();
      assert.equal(await dialog.getByRole('button', { name: /Telegram Desktop/ }).isDisabled(), true);
      await dialog.getByText('уже в списке').waitFor();
    });
  });

  it('draws a program\'s icon from its data address, as the program\'s own content policy allows', async () => {
    await withPage({ setup: scripted, setupArg: { answers: { RunningApps: runningApps } } }, async (page) => {
      await openSettings(page, 'split');
      await pane(page).getByRole('button', { name: 'Добавить программу' }).click();
      const icon = page.getByRole('dialog', { name: 'Добавить программу' }).getByRole('button', { name: 'Firefox' }).locator('img');
      await icon.waitFor();
      assert.match(await icon.getAttribute('src'), /^data:image\/png;base64,/);
      await page.waitForFunction((img) => img.complete, await icon.elementHandle());
      assert.equal(await icon.evaluate((img) => img.naturalWidth), 16, 'the picture loaded');
    });
  });

  it('keeps the working copy while the site rules page is open in its place', async () => {
    await withPage({ setup: scripted, setupArg: { answers: { RunningApps: runningApps } } }, async (page) => {
      await openSettings(page, 'split');
      await pane(page).getByRole('radio', { name: /Выбранные через VPN/ }).click();
      await applyBar(page).waitFor();
      await app(page, () => (window.__fakeHost.page.appState.settingsPage = 'routes'));
      await pane(page).waitFor({ state: 'hidden' });
      assert.equal(await pane(page).count(), 1);
      await app(page, () => (window.__fakeHost.page.appState.settingsPage = 'split'));
      await pane(page).getByRole('radio', { name: /Выбранные через VPN/, checked: true }).waitFor();
      await applyBar(page).waitFor();
    });
  });

  it('keeps the apply bar after a change of letter case alone, and resets the copy on "Отменить"', async () => {
    const settings = { ...bootWith().settings, splitMode: 'only', splitApps: ['Telegram.exe'] };
    const picked = { name: 'telegram.exe', path: '/opt/t/telegram.exe', title: '', icon: '' };
    const boot = bootWith({ settings, state: connectedState });
    await withPage({ boot, setup: scripted, setupArg: { answers: { RunningApps: [], PickApp: picked } } }, async (page) => {
      await openSettings(page, 'split');
      await pane(page).getByText('Через VPN', { exact: true }).waitFor();
      await pane(page).getByRole('button', { name: 'Убрать' }).click();
      await pane(page).getByRole('button', { name: 'Добавить программу' }).click();
      const dialog = page.getByRole('dialog', { name: 'Добавить программу' });
      await dialog.getByText('Не удалось получить список открытых программ').waitFor();
      await dialog.getByRole('button', { name: 'Выбрать файл…' }).click();
      await dialog.waitFor({ state: 'detached' });
      await applyBar(page).getByText('VPN переподключится на несколько секунд').waitFor();
      // Listed once, as the stored program it names; the exact name still differs.
      assert.deepEqual(await pane(page).locator('.app-label').allInnerTexts(), ['Telegram']);
      assert.equal((await callsOf(page, 'PickApp')).length, 1);
      await applyBar(page).getByRole('button', { name: 'Отменить' }).click();
      await applyBar(page).waitFor({ state: 'detached' });
      assert.deepEqual(await pane(page).locator('.app-label').allInnerTexts(), ['Telegram']);
    });
  });

  it('tells of a failed list of running programs and keeps an earlier list', async () => {
    await withPage({ setup: scripted, setupArg: { failures: { RunningApps: 'нет доступа к списку процессов' } } }, async (page) => {
      await openSettings(page, 'split');
      await pane(page).getByRole('button', { name: 'Добавить программу' }).click();
      const dialog = page.getByRole('dialog', { name: 'Добавить программу' });
      await dialog.getByText('Не удалось получить список открытых программ').waitFor();
      await shot(page, 'settings-split-failed-list');
    });
    const thenFail = (list) => {
      let calls = 0;
      window.__fakeHost.handlers.RunningApps = () => (calls++ === 0 ? list : Promise.reject('нет доступа'));
    };
    await withPage({ setup: thenFail, setupArg: runningApps }, async (page) => {
      await openSettings(page, 'split');
      await page.waitForFunction(() => window.__fakeHost.calls.filter((c) => c.name === 'RunningApps').length === 1);
      await pane(page).getByRole('button', { name: 'Добавить программу' }).click();
      await page.waitForFunction(() => window.__fakeHost.calls.filter((c) => c.name === 'RunningApps').length === 2);
      const dialog = page.getByRole('dialog', { name: 'Добавить программу' });
      await dialog.locator('.app').nth(2).waitFor();
      assert.equal(await dialog.getByText('Не удалось получить список открытых программ').count(), 0);
    });
  });
});

// The program's check of a device id, with its message.
function checkedIds() {
  const fake = window.__fakeHost;
  const store = fake.handlers.SetSetting;
  fake.handlers.SetSetting = (key, text) => {
    if (key === 'hwid' && !/^[A-Za-z0-9=-]{10,64}$/.test(text)) {
      return Promise.reject('Номер устройства: от 10 до 64 символов, латинские буквы, цифры, «-» и «=»');
    }
    return store(key, text);
  };
  fake.handlers.NewHWID = () => 'b7e3c1d2-0a9f-4e8b-9c6d-5a4b3c2d1e0f';
}

describe('advanced page', () => {
  const idField = (page) => pane(page).getByRole('textbox', { name: 'Номер этого компьютера в подписке' });

  it('asks nothing for an unchanged device id, keeps the old one after a refused id and takes a good one', async () => {
    await withPage({ setup: checkedIds }, async (page) => {
      await openSettings(page, 'advanced');
      await idField(page).fill(' 5f0c2a9e7d3b4c1a ');
      await idField(page).press('Enter');
      assert.equal(await idField(page).inputValue(), '5f0c2a9e7d3b4c1a');
      assert.equal(await app(page, () => window.__fakeHost.page.appState.confirm), null);

      await idField(page).fill('short id');
      await idField(page).press('Enter');
      assert.equal(await idField(page).inputValue(), '5f0c2a9e7d3b4c1a');
      await page.getByRole('dialog', { name: 'Сменить номер устройства?' }).waitFor();
      await shot(page, 'settings-advanced-hwid-confirm');
      await page.getByRole('button', { name: 'Сменить' }).click();
      await waitToast(page, 'Номер устройства: от 10 до 64 символов, латинские буквы, цифры, «-» и «=»');
      assert.equal(await idField(page).inputValue(), '5f0c2a9e7d3b4c1a');
      assert.equal((await settingsOf(page)).hwid, '5f0c2a9e7d3b4c1a');

      await idField(page).fill('office-pc-0001');
      await idField(page).blur();
      await page.getByRole('button', { name: 'Сменить' }).click();
      await waitToast(page, 'Номер устройства изменён, подписки обновляются');
      assert.equal(await idField(page).inputValue(), 'office-pc-0001');
      assert.deepEqual((await callsOf(page, 'SetSetting')).filter((c) => c[0] === 'hwid'), [['hwid', 'short id'], ['hwid', 'office-pc-0001']]);

      await pane(page).getByRole('button', { name: 'Новый' }).click();
      await page.getByRole('dialog', { name: 'Создать новый номер устройства?' }).waitFor();
      await page.getByRole('button', { name: 'Создать' }).click();
      await waitToast(page, 'Новый номер устройства, подписки обновляются');
      assert.equal(await idField(page).inputValue(), 'b7e3c1d2-0a9f-4e8b-9c6d-5a4b3c2d1e0f');

      await pane(page).getByRole('button', { name: 'Скопировать номер' }).click();
      await waitToast(page, 'Скопировано');
      assert.equal(await app(page, () => window.__fakeHost.clipboard), 'b7e3c1d2-0a9f-4e8b-9c6d-5a4b3c2d1e0f');
    });
  });

  it('stores a changed check address, puts a refused one back and stores the refresh and start-check chips', async () => {
    await withPage({}, async (page) => {
      await openSettings(page, 'advanced');
      const check = pane(page).getByRole('textbox', { name: 'Адрес проверки интернета' });
      assert.equal(await check.getAttribute('placeholder'), 'https://cp.cloudflare.com/');
      await check.fill('  https://check.example/204 ');
      await check.press('Enter');
      await waitToast(page, 'Сохранено');
      assert.equal((await settingsOf(page)).checkUrl, 'https://check.example/204');
      assert.equal(await check.inputValue(), 'https://check.example/204');

      await refuse(page, 'SetSetting', 'Адрес проверки: нужен адрес http:// или https://');
      await check.fill('ftp://nope');
      await check.blur();
      await waitToast(page, 'Адрес проверки: нужен адрес http:// или https://');
      assert.equal(await check.inputValue(), 'https://check.example/204');
    });
    await withPage({}, async (page) => {
      await openSettings(page, 'advanced');
      await pane(page).getByRole('radio', { name: '6 ч' }).click();
      await pane(page).getByText('Основная подписка: раз в 6 часов, хотя подписка просит раз в 12 часов').waitFor();
      await pane(page).getByRole('radio', { name: 'Не проверять' }).click();
      await pane(page).getByRole('radio', { name: 'Не проверять', checked: true }).waitFor();
      const stored = (await callsOf(page, 'SetSetting')).slice(-2);
      assert.deepEqual(stored, [['subRefreshHours', '6'], ['pingOnStart', 'off']]);
    });
  });
});

describe('updates page', () => {
  const available = { ...bootWith().update, status: 'available', version: '1.5.0', size: 48 * 1024 * 1024, changelog: 'Исправления.' };

  it('toasts the same available version instead of opening the dialog, and opens it for a new one', async () => {
    const answers = { CheckUpdate: available, Releases: releases };
    await withPage({ boot: bootWith({ update: available }), setup: scripted, setupArg: { answers } }, async (page) => {
      await openSettings(page, 'updates');
      await pane(page).getByText('Доступна версия 1.5.0').waitFor();
      await pane(page).getByRole('button', { name: 'Проверить ещё раз' }).click();
      await waitToast(page, 'Есть версия 1.5.0');
      assert.equal(await page.getByRole('dialog').count(), 0);

      await app(page, (u) => {
        window.__fakeHost.handlers.CheckUpdate = () => ({ ...u, version: '1.5.1' });
      }, available);
      await pane(page).getByRole('button', { name: 'Проверить ещё раз' }).click();
      await page.getByRole('dialog', { name: 'Доступна версия 1.5.1' }).waitFor();
    });
  });

  it('keeps the news of a download the check started over the check\'s older answer', async () => {
    const ready = { ...available, version: '1.5.1', status: 'ready' };
    await withPage({ boot: bootWith({ update: available }), setup: scripted, setupArg: { answers: { Releases: releases } } }, async (page) => {
      await app(page, (r) => {
        const fake = window.__fakeHost;
        fake.handlers.CheckUpdate = () => {
          fake.emit('update', r);
          return { ...r, status: 'available' };
        };
      }, ready);
      await openSettings(page, 'updates');
      await pane(page).getByRole('button', { name: 'Проверить ещё раз' }).click();
      await page.getByRole('dialog', { name: 'Версия 1.5.1 готова' }).waitFor();
      await pane(page).getByText('Версия 1.5.1 скачана и установится при следующем запуске.').waitFor();
      assert.equal((await app(page, () => window.__fakeHost.page.appState.update)).status, 'ready');
    });
  });

  it('loads the history again when "Что нового в версиях" is pressed after an offer, with the news of the new version', async () => {
    await withPage({ boot: bootWith({ update: available }), setup: scripted, setupArg: { answers: { Releases: releases.slice(1) } } }, async (page) => {
      // The offer as the user meets it: the dialog from the title bar, put off for later.
      await page.locator('header.titlebar').getByRole('button', { name: 'Обновить', exact: true }).click();
      await page.getByRole('dialog', { name: 'Доступна версия 1.5.0' }).getByRole('button', { name: 'Позже' }).click();
      await openSettings(page, 'updates');
      await pane(page).getByText(releases[1].version, { exact: true }).waitFor();
      await app(page, (list) => {
        window.__fakeHost.handlers.Releases = () => new Promise((resolve) => (window.__releases = () => resolve(list)));
      }, releases);
      const link = pane(page).getByRole('button', { name: 'Что нового в версиях' });
      await link.click();
      assert.equal(await pane(page).getByRole('button', { name: 'Загружаем…' }).isDisabled(), true);
      await page.waitForFunction(() => window.__releases);
      await app(page, () => window.__releases());
      await pane(page).getByText(releases[0].notes.split('\n')[0]).waitFor();
      assert.equal((await callsOf(page, 'Releases')).length, 2);
      assert.equal(await link.isEnabled(), true);
    });
  });

  it('tells "У вас последняя версия" for an idle answer and keeps the check off where updates are off', async () => {
    const answers = { CheckUpdate: { ...bootWith().update, status: 'idle' }, Releases: [] };
    await withPage({ setup: scripted, setupArg: { answers } }, async (page) => {
      await openSettings(page, 'updates');
      await pane(page).getByText('Истории изменений пока нет').waitFor();
      await pane(page).getByRole('button', { name: 'Проверить' }).click();
      await waitToast(page, 'У вас последняя версия');
    });
    const off = bootWith({ update: { ...bootWith().update, enabled: false } });
    await withPage({ boot: off, setup: scripted, setupArg: { failures: { Releases: 'нет сети' } } }, async (page) => {
      await openSettings(page, 'updates');
      await pane(page).getByText('В этой сборке проверка обновлений выключена.').waitFor();
      assert.equal(await pane(page).getByRole('button', { name: 'Проверить' }).isDisabled(), true);
      assert.equal((await callsOf(page, 'Releases')).length, 0);
    });
    await withPage({ setup: scripted, setupArg: { failures: { Releases: 'нет сети' } } }, async (page) => {
      await openSettings(page, 'updates');
      await waitToast(page, 'Не удалось загрузить историю изменений. Проверьте интернет');
    });
  });
});

describe('Guard dialog', () => {
  const guardDialog = (page) => page.locator('.guard-dialog [role="dialog"]');

  it('asks for the helper when the kill switch goes on without one, and stores it after a good install', async () => {
    await withPage({ setup: scripted, setupArg: { answers: { InstallGuard: goodGuard } } }, async (page) => {
      await openSettings(page);
      await pane(page).getByRole('switch', { name: 'Интернет только через VPN' }).click();
      await page.getByRole('dialog', { name: 'Интернет только через VPN' }).waitFor();
      assert.equal((await callsOf(page, 'SetSetting')).length, 0);
      await shot(page, 'guard-kill');
      await guardDialog(page).getByRole('button', { name: 'Продолжить' }).click();
      await waitToast(page, 'Блокировка включена');
      assert.equal((await settingsOf(page)).killSwitch, true);
      assert.equal(await guardDialog(page).count(), 0);
      assert.deepEqual(await app(page, () => window.__fakeHost.page.appState.guard), goodGuard);
    });
  });

  it('keeps "Продолжить" after a failed install and shows the service\'s text', async () => {
    const failures = { InstallGuard: 'Установка помощника отменена: пароль администратора не введён' };
    await withPage({ setup: scripted, setupArg: { failures } }, async (page) => {
      await openSettings(page);
      await pane(page).getByRole('switch', { name: 'Интернет только через VPN' }).click();
      await guardDialog(page).getByRole('button', { name: 'Продолжить' }).click();
      await guardDialog(page).getByRole('alert').filter({ hasText: failures.InstallGuard }).waitFor();
      assert.equal(await guardDialog(page).getByRole('button', { name: 'Продолжить' }).isEnabled(), true);
      assert.equal((await settingsOf(page)).killSwitch, false);
      await shot(page, 'guard-failed');
    });
  });

  it('leads the tunnel choice without a helper through the install to the mode question', async () => {
    await withPage({ setup: scripted, setupArg: { answers: { InstallGuard: goodGuard } } }, async (page) => {
      await openSettings(page, 'advanced');
      await pane(page).getByRole('radio', { name: /Всё, включая игры/ }).click();
      await page.getByRole('dialog', { name: 'Режим «Всё, включая игры»' }).waitFor();
      assert.equal(await app(page, () => window.__fakeHost.page.appState.view), 'home');
      await shot(page, 'guard-tun');
      await guardDialog(page).getByRole('button', { name: 'Продолжить' }).click();
      await page.waitForFunction(() => window.__fakeHost.page.appState.modeAsk === 'tun');
      assert.equal((await settingsOf(page)).mode, 'proxy');
      assert.equal((await callsOf(page, 'SetSetting')).length, 0);
    });
  });

  it('asks "Вернуть игры напрямую?" over the advanced page while connected, and switches on "Переключить"', async () => {
    const boot = bootWith({ guard: goodGuard, state: connectedState, settings: { mode: 'tun' } });
    await withPage({ boot, setup: scripted, setupArg: {} }, async (page) => {
      await openSettings(page, 'advanced');
      await pane(page).getByRole('radio', { name: /Браузеры и программы/ }).click();
      const question = page.getByRole('dialog', { name: 'Вернуть игры напрямую?' });
      await question.waitFor({ state: 'visible' });
      assert.equal(await app(page, () => window.__fakeHost.page.appState.view), 'settings', 'the page stays where the user chose');
      await shot(page, 'settings-advanced-mode-question');
      await question.getByRole('button', { name: 'Переключить' }).click();
      await waitToast(page, 'Переподключаемся в новом режиме');
      assert.equal((await settingsOf(page)).mode, 'proxy');
    });
  });

  it('switches the kill switch at once with a helper, tells of the reconnect, and removes the helper on request', async () => {
    const boot = bootWith({ guard: goodGuard, state: connectedState });
    const failures = { RemoveGuard: 'Удаление помощника отменено' };
    await withPage({ boot, setup: scripted, setupArg: { answers: { GuardStatus: goodGuard }, failures } }, async (page) => {
      await openSettings(page);
      await pane(page).getByRole('switch', { name: 'Интернет только через VPN' }).click();
      await waitToast(page, 'Переподключаемся, чтобы включить блокировку');
      assert.equal(await guardDialog(page).count(), 0);

      await app(page, () => (window.__fakeHost.page.appState.settingsPage = 'advanced'));
      await pane(page).getByRole('button', { name: 'Удалить системного помощника' }).click();
      await page.getByRole('dialog', { name: 'Удалить системного помощника?' }).waitFor();
      await shot(page, 'guard-remove-confirm');
      await page.getByRole('button', { name: 'Удалить', exact: true }).click();
      await waitToast(page, 'Удаление помощника отменено');
      await page.waitForFunction(() => window.__fakeHost.calls.some((c) => c.name === 'GuardStatus'));

      const gone = { installed: false, compatible: false, updateBlock: false, outdated: false };
      await app(page, (g) => (window.__fakeHost.handlers.RemoveGuard = () => g), gone);
      await pane(page).getByRole('button', { name: 'Удалить системного помощника' }).click();
      await page.getByRole('button', { name: 'Удалить', exact: true }).click();
      await waitToast(page, 'Помощник удалён');
      await pane(page).getByRole('button', { name: 'Удалить системного помощника' }).waitFor({ state: 'detached' });
    });
  });
});

describe('texts without their figure', () => {
  it('leaves out a size the offer does not give and a time a working result does not give', async () => {
    const log = structuredClone(healthLog);
    // The program leaves out a time of 0, as for a result whose time was not measured.
    delete log[0].results[0].ms;
    const answers = { HealthInfo: { log, busy: false } };
    await withPage({ boot: bootWith({ channel: 'dev' }), setup: scripted, setupArg: { answers } }, async (page) => {
      await app(page, (u) => Object.assign(window.__fakeHost.page.appState, { update: u, updateOpen: true }),
        { ...bootWith().update, status: 'available', version: '1.5.0', size: 0 });
      const offer = page.getByRole('dialog', { name: 'Доступна версия 1.5.0' });
      await offer.waitFor();
      const words = await offer.innerText();
      assert.ok(words.includes('Программа перезапустится сама.'));
      assert.doesNotMatch(words, /Размер/);
      await offer.getByRole('button', { name: 'Позже' }).click();

      await openSettings(page, 'reports');
      const entry = pane(page).locator('.entry').first();
      await entry.locator('.entry-head').click();
      assert.equal(squeeze(await entry.locator('.results tr').first().innerText()).trim(), 'ссылка 🇩🇪 Германия vless · de1.panel.example:443 работает');
    });
  });
});

describe('update dialog', () => {
  const update = (u) => ({ ...bootWith().update, version: '1.5.0', size: 48 * 1024 * 1024, changelog: 'Быстрее подключается.\nМеньше ест память.', ...u });
  const openWith = (page, u) => app(page, (v) => {
    const a = window.__fakeHost.page.appState;
    a.update = v;
    a.updateOpen = true;
  }, u);

  it('titles and words each state, and cannot be closed while installing', async () => {
    const cases = [
      ['available', update({ status: 'available' }), 'Доступна версия 1.5.0', 'Размер 48,0 МБ. Программа перезапустится сама.'],
      ['forced', update({ status: 'available', forced: true }), 'Нужно обновить программу', 'Без этого обновления VPN может перестать подключаться.'],
      ['downloading', update({ status: 'downloading', done: 12 * 1024 * 1024, total: 48 * 1024 * 1024 }), 'Скачиваем обновление', '12,0 МБ из 48,0 МБ. Окно можно закрыть, загрузка продолжится.'],
      ['background', update({ status: 'downloading', background: true, done: 1024, total: 4096 }), 'Скачиваем обновление', 'Обновить после загрузки'],
      ['ready', update({ status: 'ready' }), 'Версия 1.5.0 готова', 'Быстрее подключается.\nМеньше ест память.'],
      ['error', update({ status: 'error', error: 'Загрузка оборвалась: сервер не ответил' }), 'Обновление не скачалось', 'Загрузка оборвалась: сервер не ответил'],
      ['installing', update({ status: 'installing' }), 'Устанавливаем обновление', 'Программа перезапустится сама.'],
    ];
    await withPage({}, async (page) => {
      for (const [name, u, title, text] of cases) {
        await openWith(page, u);
        const dialog = page.getByRole('dialog', { name: title });
        await dialog.waitFor();
        assert.ok((await dialog.innerText()).includes(text), `${name}: ${text}`);
        await shot(page, `update-${name}`);
        if (name !== 'installing') {
          await dialog.getByRole('button', { name: 'Закрыть' }).first().click();
          await dialog.waitFor({ state: 'detached' });
        }
      }
      assert.equal(await page.getByRole('dialog').getByRole('button', { name: 'Закрыть' }).count(), 0);
      await page.keyboard.press('Escape');
      assert.equal(await app(page, () => window.__fakeHost.page.appState.updateOpen), true);
    });
  });

  it('installs after "Включить VPN и скачать" only once the state reaches "connected"', async () => {
    await withPage({}, async (page) => {
      await openWith(page, update({ status: 'error', error: 'Нет связи с сервером обновлений' }));
      await page.getByRole('button', { name: 'Включить VPN и скачать' }).click();
      await page.getByRole('dialog').waitFor({ state: 'detached' });
      assert.equal((await callsOf(page, 'Connect')).length, 1);
      await emit(page, 'state', { ...connectedState, conn: 'connecting' });
      await emit(page, 'state', { ...connectedState, conn: 'disconnected' });
      assert.equal((await callsOf(page, 'InstallUpdate')).length, 0);
      assert.equal(await app(page, () => window.__fakeHost.page.appState.updateAfterVpn), true);
      await emit(page, 'state', connectedState);
      await waitToast(page, 'VPN включён, скачиваем обновление');
      assert.equal((await callsOf(page, 'InstallUpdate')).length, 1);
    });
  });

  it('asks the helper afresh while the VPN is up and words the note by its update block', async () => {
    const boot = bootWith({ state: connectedState });
    await withPage({ boot, setup: scripted, setupArg: { answers: { GuardStatus: goodGuard } } }, async (page) => {
      await openWith(page, update({ status: 'ready' }));
      await page.getByText('Блокировка снимется после подключения VPN или через 30 секунд.', { exact: false }).waitFor();
      assert.equal(await page.getByRole('button', { name: 'Включить VPN и скачать' }).count(), 0);
      const asked = async () => (await callsOf(page, 'GuardStatus')).length;
      assert.equal(await asked(), 1);
      for (const [conn, times] of [['reconnecting', 2], ['connected', 3], ['disconnected', 3], ['connected', 4]]) {
        await emit(page, 'state', { ...connectedState, conn });
        await page.waitForFunction((n) => window.__fakeHost.calls.filter((c) => c.name === 'GuardStatus').length === n, times);
      }
      await page.getByRole('button', { name: 'Обновить сейчас' }).click();
      await page.waitForFunction(() => window.__fakeHost.calls.some((c) => c.name === 'InstallUpdate'));
      assert.equal(await asked(), 4);
    });
    await withPage({ boot, setup: scripted, setupArg: { failures: { GuardStatus: 'нет ответа' } } }, async (page) => {
      await openWith(page, update({ status: 'available' }));
      await page.getByText('На время перезапуска VPN отключится. Интернет может работать напрямую.').waitFor();
    });
  });
});

describe('developer dialog', () => {
  it('polls every 2 s, stops while the window is hidden and refreshes once on return', async () => {
    await withPage({ clock: true, setup: scripted, setupArg: { answers: { LogText: 'строка 1\nстрока 2' } } }, async (page) => {
      const logCalls = async () => (await callsOf(page, 'LogText')).length;
      await app(page, () => (window.__fakeHost.page.appState.devOpen = true));
      await page.getByRole('dialog', { name: 'Для разработчиков' }).getByText('строка 2').waitFor();
      assert.equal(await logCalls(), 1);
      await page.clock.runFor(2000);
      assert.equal(await logCalls(), 2);
      await emit(page, 'window', 'hidden');
      await page.clock.runFor(6000);
      assert.equal(await logCalls(), 2);
      await emit(page, 'window', 'active');
      await page.waitForFunction(() => window.__fakeHost.calls.filter((c) => c.name === 'LogText').length === 3);
      await page.clock.runFor(2000);
      assert.equal(await logCalls(), 4);
      await page.getByText('Следим за концом журнала').waitFor();
      await shot(page, 'dev-log');
      await page.getByRole('dialog', { name: 'Для разработчиков' }).getByRole('button', { name: 'Закрыть' }).click();
      await page.clock.runFor(6000);
      assert.equal(await logCalls(), 4);
    });
  });

  it('shows the balancer table, copies the report and warns about the keys of the configuration', async () => {
    const settings = { ...bootWith().settings, balancerDebug: true };
    const boot = bootWith({ settings, state: connectedState });
    const answers = { BalancerState: balancer, ActiveConfig: '{\n  "outbounds": []\n}', LogText: '' };
    await withPage({ boot, setup: scripted, setupArg: { answers } }, async (page) => {
      await app(page, () => (window.__fakeHost.page.appState.devOpen = true));
      const dialog = page.getByRole('dialog', { name: 'Для разработчиков' });
      await dialog.getByText('Журнал пуст').waitFor();
      await dialog.getByRole('tab', { name: 'Балансировщик' }).click();
      await dialog.locator('table.nodes tbody tr').nth(1).waitFor();
      assert.deepEqual(await dialog.locator('table.nodes thead th').allInnerTexts(), ['Узел', 'Состояние', 'Задержка', 'Соединений']);
      assert.deepEqual(
        (await dialog.locator('table.nodes tbody tr').allInnerTexts()).map((t) => t.replace(/\s+/g, ' ').trim()),
        [
          'de1.panel.example:443 VLESS · TCP · TLS · proxy-1 не отвечает — 3',
          'nl1.panel.example:443 VLESS · XHTTP · TLS · proxy-2 отвечает 92 мс 17',
        ],
      );
      await dialog.locator('tr.current', { hasText: 'proxy-2' }).waitFor();
      await dialog.getByText('Смены узла · 2').waitFor();
      assert.deepEqual(await dialog.locator('.switches li').allInnerTexts(), [
        `${clock(balancer.switches[1].at)} de1.panel.example:443 (proxy-1) → nl1.panel.example:443 (proxy-2) — узел перестал отвечать`,
        `${clock(balancer.switches[0].at)} de1.panel.example:443 (proxy-1) — первый узел`,
      ]);
      await dialog.getByText('Уведомлять о смене узла').waitFor();
      await shot(page, 'dev-balancer');
      await dialog.getByRole('button', { name: 'Скопировать отчёт' }).click();
      await waitToast(page, 'Отчёт скопирован');
      const report = (await app(page, () => window.__fakeHost.clipboard)).split('\n');
      assert.match(report[0], /^Tarnwick Rarid · балансировщик · \d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d$/);
      assert.equal(report[3], 'Сейчас: nl1.panel.example:443 (proxy-2)');
      assert.equal(report[10], 'Смены узла (2):');

      await dialog.getByRole('tab', { name: 'Конфигурация' }).click();
      await dialog.getByText('В конфигурации записаны ключи доступа к серверу. Не отправляйте её посторонним.').waitFor();
      await dialog.getByText('"outbounds": []').waitFor();
      await shot(page, 'dev-config');
      await dialog.getByRole('button', { name: 'Скопировать' }).click();
      await waitToast(page, 'Конфигурация скопирована');
    });
  });

  it('asks to reconnect when the debugging setting differs from the running connection', async () => {
    const boot = bootWith({ state: connectedState });
    await withPage({ boot, setup: scripted, setupArg: { answers: { BalancerState: balancer, LogText: '' } } }, async (page) => {
      await app(page, () => (window.__fakeHost.page.appState.devOpen = true));
      const dialog = page.getByRole('dialog', { name: 'Для разработчиков' });
      await dialog.getByRole('tab', { name: 'Балансировщик' }).click();
      await dialog.getByText('Чтобы изменение подействовало, нужно переподключиться.').waitFor();
      await dialog.getByRole('button', { name: 'Переподключиться' }).click();
      await page.waitForFunction(() => window.__fakeHost.calls.some((c) => c.name === 'Connect'));
      assert.equal(await dialog.getByText('Уведомлять о смене узла').count(), 0);
    });
  });
});

describe('reports page', () => {
  it('expands an entry with results, not one without, and sends a report on request', async () => {
    const answers = { HealthInfo: { log: healthLog, busy: false }, SendHealthNow: null };
    await withPage({ boot: bootWith({ channel: 'dev' }), setup: scripted, setupArg: { answers } }, async (page) => {
      await openSettings(page, 'reports');
      const entries = pane(page).locator('.entry');
      await entries.nth(1).waitFor();
      assert.equal(await entries.nth(1).locator('.entry-head').isDisabled(), true);
      assert.equal(await entries.nth(1).locator('.entry-note').innerText(), 'Панель не прислала серверов для проверки.');
      await entries.nth(0).locator('.entry-head').click();
      assert.deepEqual(
        (await entries.nth(0).locator('.results tr').allInnerTexts()).map((t) => t.replace(/\s+/g, ' ').trim()),
        ['ссылка 🇩🇪 Германия vless · de1.panel.example:443 84 мс', 'JSON — vmess · nl1.panel.example:443, nl2.panel.example:443 ошибка TLS'],
      );
      await shot(page, 'settings-reports-open');
      await pane(page).getByRole('button', { name: 'Проверить и отправить' }).click();
      await pane(page).getByText('Проверяем серверы…').waitFor();
      assert.equal((await callsOf(page, 'SendHealthNow')).length, 1);
      await emit(page, 'healthBusy', false);
      await emit(page, 'healthLog', []);
      await pane(page).getByText('Отчётов пока не было.', { exact: false }).waitFor();
    });
  });
});

describe('help and repair', () => {
  it('copies the support report and the repair log, and tells of a repair that did not start', async () => {
    const answers = { LogText: 'подключение: ок', RepairTun: 'адаптер: поднят\nпомощник: отвечает', OpenLogs: null };
    const subs = [{ ...bootWith().subs[0], info: { ...bootWith().subs[0].info, supportUrl: 'https://t.example/support' } }];
    await withPage({ boot: bootWith({ subs }), setup: scripted, setupArg: { answers } }, async (page) => {
      await openSettings(page, 'help');
      await pane(page).getByRole('button', { name: 'Скопировать отчёт' }).click();
      await waitToast(page, 'Отчёт скопирован. Вставьте его в сообщение поддержке');
      assert.equal(await app(page, () => window.__fakeHost.clipboard), 'Tarnwick Rarid 1.4.0 (ядро 25.10.15)\nподключение: ок');
      await pane(page).getByRole('button', { name: 'Написать в поддержку' }).click();
      await pane(page).getByRole('button', { name: 'Показать журнал' }).click();
      await pane(page).locator('.log-box', { hasText: 'подключение: ок' }).waitFor();
      await pane(page).getByRole('button', { name: 'Скрыть журнал' }).waitFor();
      await pane(page).getByRole('button', { name: 'Личный кабинет' }).click();
      assert.deepEqual(await app(page, () => window.__fakeHost.opened), ['https://t.example/support', 'https://id.tarnwick.app/']);
      await shot(page, 'settings-help-log');

      await app(page, () => (window.__fakeHost.page.appState.settingsPage = 'repair'));
      await pane(page).getByRole('button', { name: 'Проверить и починить' }).click();
      await pane(page).locator('.log-box', { hasText: 'помощник: отвечает' }).waitFor();
      await pane(page).getByRole('button', { name: 'Скопировать журнал' }).click();
      await waitToast(page, 'Журнал ремонта скопирован');
      assert.equal(await app(page, () => window.__fakeHost.clipboard), 'адаптер: поднят\nпомощник: отвечает');
      await shot(page, 'settings-repair-log');

      await refuse(page, 'RepairTun', 'помощник не отвечает');
      await pane(page).getByRole('button', { name: 'Проверить и починить' }).click();
      await pane(page).locator('.log-box', { hasText: 'Ремонт не запустился: помощник не отвечает' }).waitFor();
    });
  });
  it('tells of a log that could not be read, and says nothing of a copy the clipboard refused', async () => {
    const failures = { LogText: 'журнал занят другой программой' };
    await withPage({ setup: scripted, setupArg: { failures } }, async (page) => {
      await openSettings(page, 'help');
      await pane(page).getByRole('button', { name: 'Скопировать отчёт' }).click();
      await waitToast(page, 'журнал занят другой программой');
      assert.equal(await app(page, () => window.__fakeHost.clipboard), '');

      await app(page, () => {
        window.__fakeHost.handlers.LogText = () => 'строка';
        window.__refused = 0;
        window.twHost.clipboardWrite = () => {
          window.__refused++;
          return Promise.reject('буфер обмена недоступен');
        };
      });
      await pane(page).getByRole('button', { name: 'Скопировать отчёт' }).click();
      await page.waitForFunction(() => window.__refused === 1);
      await openSettings(page, 'advanced');
      await pane(page).getByRole('button', { name: 'Скопировать номер' }).click();
      await page.waitForFunction(() => window.__refused === 2);
      // What follows a refusal is done in the same task; the page's next task comes after it.
      await app(page, () => new Promise((done) => setTimeout(done)));
      assert.deepEqual(await toastTexts(page), ['журнал занят другой программой']);
    });
  });
});
