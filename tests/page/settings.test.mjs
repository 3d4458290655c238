// The settings pages, the Guard, update and developer dialogs and the reports page against the
// fake host.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { bootWith, fixture } from './kit/fixtures.mjs';
import { callsOf, emit, shot } from './kit/browser.mjs';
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

// Every page's own texts, as the page must show them.
const pageTexts = {
  main: [
    'Настройки', 'Подключение', 'Запускать вместе с системой', 'Программа стартует свёрнутой и возвращает VPN, если он был включён.',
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
    'Программа отключит VPN и проверит системного помощника, сетевой адаптер и свои файлы. Что сможет, починит, а потом попробует поднять адаптер, не трогая интернет. Это займёт до двух минут.',
    'Проверить и починить', 'Переустановить помощника',
    'После проверки здесь появится подробный журнал. Если режим так и не заработает, скопируйте журнал и отправьте в поддержку: по нему видно, что именно не так.',
  ],
  advanced: [
    'Для опытных', 'Что идёт через VPN', 'Браузеры и программы',
    'Системный прокси: через VPN идут программы, которые слушаются его настроек. Права администратора не нужны.',
    'Всё, включая игры', 'новый режим',
    'Виртуальный сетевой адаптер (TUN): через VPN идёт всё, включая игры и программы без поддержки прокси. Нужен системный помощник.',
    'Номер этого компьютера в подписке',
    'По нему личный кабинет считает устройства. С новым номером компьютер считается новым устройством.', 'Новый',
    'Адрес проверки интернета', 'Свои DNS-серверы', 'Адреса через запятую. Если поле пустое, берутся DNS-серверы из подписки.',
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
  for (const text of pageTexts[name]) assert.ok(shown.includes(text), `${name}: "${text}" is shown`);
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
