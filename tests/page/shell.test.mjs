// The interface shell against the fake host: start-up, events, toasts, window state, the shared
// functions and the keys.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { bootWith } from './kit/fixtures.mjs';
import { callsOf, emit, shot, whenReady } from './kit/browser.mjs';
import { pageSuite } from './kit/suite.mjs';

const { open, withPage } = pageSuite();

const state = (page, fn) => page.evaluate(fn);
const toastTexts = (page) => page.locator('.toast .toast-text').allTextContents();
const connected = { ...bootWith().state, conn: 'connected', activeKey: 'a1b2c3d4e5f60718' };

describe('start-up', () => {
  it('copies the start-up record and calls uiReady on the next frame and once more after 1500 ms', async () => {
    await withPage({ clock: true, boot: bootWith({ appName: '', channel: undefined, subs: null, pings: null }) }, async (page) => {
      await page.clock.runFor(50);
      const s = await state(page, () => {
        const a = __fakeHost.page.appState;
        return { name: a.appName, channel: a.channel, subs: a.subs, pings: a.pings, version: a.version, hwid: a.hwid };
      });
      assert.deepEqual(s, { name: 'Tarnwick Rarid', channel: '', subs: [], pings: {}, version: '1.4.0', hwid: '5f0c2a9e7d3b4c1a' });
      assert.equal((await callsOf(page, 'UIReady')).length, 1);
      await page.clock.runFor(1500);
      assert.equal((await callsOf(page, 'UIReady')).length, 2);
      await page.clock.runFor(5000);
      assert.equal((await callsOf(page, 'UIReady')).length, 2);
      await shot(page, 'start-disconnected');
    });
  });

  it('shows the failure text when Bootstrap is refused or answers nothing, and the fallback for a reason that is no text', async () => {
    const refuse = (text) => {
      window.__fakeHost.handlers.Bootstrap = () => Promise.reject(text);
    };
    await withPage({ setup: refuse, setupArg: 'ядро не найдено', failsToStart: true }, async (page) => {
      await page.locator('.fatal').waitFor();
      assert.equal(await page.locator('.fatal').textContent(), 'Программа не смогла запуститься: ядро не найдено');
      assert.equal(await state(page, () => __fakeHost.page.appState.ready), false);
      await shot(page, 'start-failed');
    });
    const answerNothing = () => {
      window.__fakeHost.handlers.Bootstrap = () => null;
    };
    await withPage({ setup: answerNothing, failsToStart: true }, async (page) => {
      await page.locator('.fatal').waitFor();
      assert.equal(await page.locator('.fatal').textContent(), 'Программа не смогла запуститься: программа не прислала данных для запуска');
    });
    const breakBridge = () => {
      window.twHost.invoke = () => Promise.reject({ code: 5 });
    };
    await withPage({ setup: breakBridge, failsToStart: true }, async (page) => {
      await page.locator('.fatal').waitFor();
      assert.equal(await page.locator('.fatal').textContent(), 'Программа не смогла запуститься: Что-то пошло не так');
    });
  });

  it('opens the add dialog for a pending import once, not again after a reload', async () => {
    let pending = 'https://panel.example/sub/new';
    const { page, close } = await open({
      setup: () => {
        const boot = window.__fakeHost.handlers.Bootstrap;
        window.__fakeHost.handlers.Bootstrap = async () => ({ ...boot(), pendingImport: await window.takePendingImport() });
      },
    });
    try {
      await page.exposeFunction('takePendingImport', () => {
        const taken = pending;
        pending = '';
        return taken;
      });
      await page.reload();
      await whenReady(page);
      assert.deepEqual(await state(page, () => [__fakeHost.page.appState.addOpen, __fakeHost.page.appState.addPrefill]), [
        true,
        'https://panel.example/sub/new',
      ]);
      await page.reload();
      await whenReady(page);
      assert.equal(await state(page, () => __fakeHost.page.appState.addOpen), false);
    } finally {
      await close();
    }
  });

  it('tells of a failed update hand-over and not of the update', async () => {
    const boot = bootWith({ justUpdated: true, updateFailure: { version: '1.5.0', reason: 'не запустилась' } });
    await withPage({ boot }, async (page) => {
      await page.locator('.toast.error').waitFor();
      assert.deepEqual(await toastTexts(page), ['Обновление до 1.5.0 не установилось — работает прежняя версия']);
      await shot(page, 'start-update-failed');
    });
    // The ok toast lives 6 s: on a paused clock it is still there however slow the machine.
    await withPage({ clock: true, boot: bootWith({ justUpdated: true }) }, async (page) => {
      await page.clock.runFor(50);
      await page.locator('.toast.ok').waitFor();
      assert.deepEqual(await toastTexts(page), ['Обновлено до версии 1.4.0']);
    });
  });

  it('opens the update dialog at start for a ready update or a forced available one', async () => {
    const cases = [
      [{ status: 'ready' }, true],
      [{ status: 'available', forced: true }, true],
      [{ status: 'available', forced: false }, false],
      [{ status: 'downloading', forced: true }, false],
    ];
    for (const [update, open] of cases) {
      await withPage({ boot: bootWith({ update }) }, async (page) => {
        await whenReady(page);
        assert.equal(await state(page, () => __fakeHost.page.appState.updateOpen), open, JSON.stringify(update));
      });
    }
  });
});

describe('events', () => {
  it('shows one of two identical error toasts, and the same text again after it was closed', async () => {
    await withPage({}, async (page) => {
      await emit(page, 'alert', 'Сервер не отвечает');
      await emit(page, 'alert', 'Сервер не отвечает');
      await emit(page, 'toast', 'Режим сменился');
      await page.locator('.toast').nth(1).waitFor();
      assert.deepEqual(await toastTexts(page), ['Сервер не отвечает', 'Режим сменился']);
      assert.equal(await page.locator('.toast[role="alert"]').count(), 2);
      await shot(page, 'toasts');
      await page.locator('.toast', { hasText: 'Сервер не отвечает' }).getByRole('button', { name: 'Закрыть сообщение' }).click();
      await page.locator('.toast', { hasText: 'Сервер не отвечает' }).waitFor({ state: 'detached' });
      await emit(page, 'alert', 'Сервер не отвечает');
      await page.locator('.toast', { hasText: 'Сервер не отвечает' }).waitFor();
      assert.deepEqual(await toastTexts(page), ['Режим сменился', 'Сервер не отвечает']);
    });
  });

  it('lets info and ok toasts go after 6 seconds and keeps error toasts', async () => {
    await withPage({ clock: true }, async (page) => {
      await page.clock.runFor(50);
      await emit(page, 'picked', '🇩🇪 Германия');
      await emit(page, 'alert', 'Связь пропала');
      assert.deepEqual(await toastTexts(page), ['Выбрали 🇩🇪 Германия — сейчас он отвечает лучше всех', 'Связь пропала']);
      await page.clock.runFor(5900);
      assert.equal((await toastTexts(page)).length, 2);
      await page.clock.runFor(200);
      assert.deepEqual(await toastTexts(page), ['Связь пропала']);
    });
  });

  it('shows texts from outside as text', async () => {
    await withPage({}, async (page) => {
      const markup = '<img src=x onerror="window.__owned=1">';
      await emit(page, 'alert', markup);
      await emit(page, 'picked', '<b>Сервер</b>');
      await page.locator('.toast').nth(1).waitFor();
      assert.deepEqual(await toastTexts(page), [markup, 'Выбрали <b>Сервер</b> — сейчас он отвечает лучше всех']);
      assert.equal(await page.locator('.toasts img, .toasts b').count(), 0);
      assert.equal(await state(page, () => window.__owned), undefined);
      await emit(page, 'toast', '');
      await page.locator('.toast', { hasText: 'Что-то пошло не так' }).waitFor();
    });
  });

  it('does not reopen a closed update dialog for a repeated status; a forced update reopens on each change but idle', async () => {
    await withPage({}, async (page) => {
      const update = (u) => emit(page, 'update', { ...bootWith().update, ...u });
      const isOpen = () => state(page, () => __fakeHost.page.appState.updateOpen);
      const closeIt = () => state(page, () => (__fakeHost.page.appState.updateOpen = false));

      await update({ status: 'ready', version: '1.5.0' });
      assert.equal(await isOpen(), true);
      await closeIt();
      await update({ status: 'ready', version: '1.5.0' });
      assert.equal(await isOpen(), false);
      await update({ status: 'available', version: '1.5.1' });
      assert.equal(await isOpen(), false);

      for (const status of ['downloading', 'ready', 'error']) {
        await update({ status, forced: true, version: '1.6.0' });
        assert.equal(await isOpen(), true, status);
        await closeIt();
        await update({ status, forced: true, version: '1.6.0', done: 10 });
        assert.equal(await isOpen(), false, `${status} again`);
      }
      await update({ status: 'idle', forced: true });
      assert.equal(await isOpen(), false);
    });
  });

  it('clears the traffic history and the speed result on leaving "connected"', async () => {
    await withPage({}, async (page) => {
      await emit(page, 'state', connected);
      for (let i = 1; i <= 45; i++) await emit(page, 'traffic', { up: 1, down: i, totalUp: i, totalDown: i });
      await emit(page, 'speedtest', { status: 'done', down: 55.5, up: 12, progress: 1, error: '' });
      const history = await state(page, () => __fakeHost.page.appState.history);
      assert.equal(history.length, 40);
      assert.equal(history[0], 6);
      assert.equal(history.at(-1), 45);
      assert.equal(await state(page, () => __fakeHost.page.appState.speed.status), 'done');

      await emit(page, 'state', { ...connected, conn: 'reconnecting' });
      assert.deepEqual(await state(page, () => [__fakeHost.page.appState.history, __fakeHost.page.appState.speed]), [
        [],
        { status: 'idle', down: 0, up: 0, progress: 0, error: '' },
      ]);
    });
  });

  it('installs a waiting update once the VPN is connected, once', async () => {
    await withPage({}, async (page) => {
      await state(page, () => (__fakeHost.page.appState.updateAfterVpn = true));
      await emit(page, 'state', { ...connected, conn: 'connecting' });
      assert.equal((await callsOf(page, 'InstallUpdate')).length, 0);
      await emit(page, 'state', connected);
      await emit(page, 'state', connected);
      await page.locator('.toast', { hasText: 'VPN включён, скачиваем обновление' }).waitFor();
      assert.deepEqual(await callsOf(page, 'InstallUpdate'), [[]]);
      assert.equal(await state(page, () => __fakeHost.page.appState.updateAfterVpn), false);
    });
  });

  it('stores the other events, null lists and maps as empty ones', async () => {
    await withPage({}, async (page) => {
      await emit(page, 'subs', null);
      await emit(page, 'pings', { k1: { ms: 40 } });
      await emit(page, 'ping', { key: 'k2', result: { ms: 90 } });
      await emit(page, 'pinging', true);
      await emit(page, 'routeHits', null);
      await emit(page, 'healthLog', null);
      await emit(page, 'netmode', 'whitelist');
      await emit(page, 'fatal', 'Не удалось подготовить ядро: нет места');
      await emit(page, 'settings', { ...bootWith().settings, hwid: 'ffff' });
      await emit(page, 'import', 'https://panel.example/sub/x');
      const s = await state(page, () => {
        const a = __fakeHost.page.appState;
        return [a.subs, a.pings, a.pinging, a.routeHits, a.healthLog, a.netMode, a.fatal, a.hwid, a.addOpen, a.addPrefill];
      });
      assert.deepEqual(s, [
        [], { k1: { ms: 40 }, k2: { ms: 90 } }, true, {}, [], 'whitelist', 'Не удалось подготовить ядро: нет места', 'ffff',
        true, 'https://panel.example/sub/x',
      ]);
    });
  });
});

describe('shared functions', () => {
  it('sends settings as text: true as "true" and 6 as "6", and stores the answer', async () => {
    await withPage({}, async (page) => {
      const answers = await state(page, async () => [
        await __fakeHost.page.changeSetting('autoConnect', true),
        await __fakeHost.page.changeSetting('subRefreshHours', 6),
      ]);
      assert.deepEqual(answers, [true, true]);
      assert.deepEqual(await callsOf(page, 'SetSetting'), [['autoConnect', 'true'], ['subRefreshHours', '6']]);
      assert.deepEqual(await state(page, () => [__fakeHost.page.appState.settings.autoConnect, __fakeHost.page.appState.settings.subRefreshHours]), [true, 6]);
    });
  });

  it('shows a refused setting change as an error toast and answers false', async () => {
    await withPage({ setup: () => (window.__fakeHost.handlers.SetSetting = () => { throw new Error('порт занят'); }) }, async (page) => {
      assert.equal(await state(page, () => __fakeHost.page.changeSetting('socksPort', 80)), false);
      await page.locator('.toast.error', { hasText: 'порт занят' }).waitFor();
    });
  });

  it('opens only web addresses in the browser', async () => {
    // Every address that reaches the bridge, the refused ones too.
    const watchBridge = () => {
      const open = window.twHost.openURL;
      window.__offered = [];
      window.twHost.openURL = (url) => {
        window.__offered.push(url);
        return open(url);
      };
    };
    await withPage({ setup: watchBridge }, async (page) => {
      await state(page, () => {
        for (const url of ['https://panel.example/help', 'HTTP://Example.ORG/', 'javascript:alert(1)', 'file:///etc/passwd',
          'tg://resolve?domain=x', ' https://lead.space/', 'vless://id@host:443', '', null]) {
          __fakeHost.page.openAddress(url);
        }
      });
      await page.waitForFunction(() => __fakeHost.opened.length === 2);
      assert.deepEqual(await state(page, () => window.__offered), ['https://panel.example/help', 'HTTP://Example.ORG/']);
      assert.deepEqual(await state(page, () => __fakeHost.opened), ['https://panel.example/help', 'HTTP://Example.ORG/']);
    });
  });

  it('reads and writes the clipboard, silently on failure', async () => {
    await withPage({}, async (page) => {
      assert.equal(await state(page, async () => {
        await __fakeHost.page.clipboardWrite('vless://x');
        return __fakeHost.page.clipboardRead();
      }), 'vless://x');
      const failed = await state(page, async () => {
        window.twHost.clipboardRead = () => Promise.reject('нет доступа');
        window.twHost.clipboardWrite = () => Promise.reject('нет доступа');
        const wrote = await __fakeHost.page.clipboardWrite('y');
        return { wrote, read: await __fakeHost.page.clipboardRead(), toasts: __fakeHost.page.appState.toasts.length };
      });
      assert.deepEqual(failed, { wrote: false, read: '', toasts: 0 });
      assert.equal(await page.locator('.toast').count(), 0);
    });
  });

  it('asks through the confirmation dialog and runs the action only on confirmation', async () => {
    await withPage({}, async (page) => {
      const ask = () => state(page, () => __fakeHost.page.confirm({
        title: 'Удалить подписку?', text: 'Серверы подписки пропадут из списка.', ok: 'Удалить', danger: true,
        run: () => (window.__confirmed = (window.__confirmed ?? 0) + 1),
      }));
      await ask();
      const dialog = page.getByRole('dialog', { name: 'Удалить подписку?' });
      await dialog.waitFor();
      await shot(page, 'confirm');
      const focused = () => page.evaluate(() => document.activeElement.getAttribute('aria-label') ?? document.activeElement.textContent.trim());
      assert.equal(await focused(), 'Отмена');
      await page.keyboard.press('Tab');
      assert.equal(await focused(), 'Удалить');
      await page.keyboard.press('Tab');
      assert.equal(await focused(), 'Закрыть');
      await page.keyboard.press('Shift+Tab');
      assert.equal(await focused(), 'Удалить');
      await page.keyboard.press('Shift+Tab');
      assert.equal(await focused(), 'Отмена');
      await dialog.getByRole('button', { name: 'Отмена' }).click();
      await dialog.waitFor({ state: 'detached' });
      await ask();
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      await ask();
      await dialog.getByRole('button', { name: 'Удалить' }).click();
      await dialog.waitFor({ state: 'detached' });
      assert.equal(await state(page, () => window.__confirmed), 1);
    });
  });

  it('keeps no browser storage', async () => {
    await withPage({}, async (page) => {
      await emit(page, 'settings', { ...bootWith().settings, theme: 'teal' });
      await page.getByRole('button', { name: 'Настройки' }).click();
      const stored = await state(page, async () => ({
        local: localStorage.length,
        session: sessionStorage.length,
        cookie: document.cookie,
        databases: (await indexedDB.databases()).length,
      }));
      assert.deepEqual(stored, { local: 0, session: 0, cookie: '', databases: 0 });
    });
  });
});

describe('window state', () => {
  it('marks the page "win-hidden" while the window is hidden', async () => {
    await withPage({}, async (page) => {
      const hidden = () => page.evaluate(() => document.documentElement.classList.contains('win-hidden'));
      const playState = () => page.evaluate(() => {
        const probe = document.querySelector('#probe') ?? document.querySelector('main').appendChild(document.createElement('div'));
        probe.id = 'probe';
        probe.style.animation = 'probe 1s infinite';
        return getComputedStyle(probe).animationPlayState;
      });
      assert.equal(await playState(), 'running');
      await emit(page, 'window', 'hidden');
      assert.equal(await hidden(), true);
      assert.equal(await playState(), 'paused');
      assert.equal(await state(page, () => __fakeHost.page.appState.win), 'hidden');
      await emit(page, 'window', 'inactive');
      assert.equal(await hidden(), false);
      assert.equal(await playState(), 'running');
      assert.equal(await state(page, () => __fakeHost.page.appState.win), 'inactive');
    });
  });

  it('starts from the record\'s window state', async () => {
    await withPage({ boot: bootWith({ window: 'hidden' }) }, async (page) => {
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains('win-hidden')), true);
    });
  });

  it('stops trusting the program\'s word when a key press while hidden still gets "hidden"', async () => {
    await withPage({}, async (page) => {
      await emit(page, 'window', 'hidden');
      await state(page, () => (__fakeHost.handlers.WindowState = () => 'hidden'));
      await page.keyboard.press('Shift');
      await page.waitForFunction(() => __fakeHost.calls.some((c) => c.name === 'WindowState'));
      await page.waitForFunction(() => !document.documentElement.classList.contains('win-hidden'));
      await emit(page, 'window', 'hidden');
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains('win-hidden')), false);
      assert.notEqual(await state(page, () => __fakeHost.page.appState.win), 'hidden');
    });
  });

  it('keeps trusting it when the press gets another answer', async () => {
    await withPage({}, async (page) => {
      await emit(page, 'window', 'hidden');
      await state(page, () => (__fakeHost.handlers.WindowState = () => 'active'));
      await page.mouse.click(600, 400);
      await page.waitForFunction(() => __fakeHost.calls.some((c) => c.name === 'WindowState'));
      await emit(page, 'window', 'hidden');
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains('win-hidden')), true);
    });
  });
});

describe('keys and menus', () => {
  it('goes back one step with Escape or Backspace and leaves text fields their keys', async () => {
    await withPage({}, async (page) => {
      const where = () => state(page, () => {
        const a = __fakeHost.page.appState;
        return [a.view, a.settingsPage, a.routesScreen];
      });
      const goTo = (view, settingsPage, routesScreen) =>
        page.evaluate(([v, p, r]) => Object.assign(__fakeHost.page.appState, { view: v, settingsPage: p, routesScreen: r, routesHitsFrom: 'pack' }), [view, settingsPage, routesScreen]);

      await goTo('settings', 'routes', 'hits');
      await page.keyboard.press('Backspace');
      assert.deepEqual(await where(), ['settings', 'routes', 'pack']);
      await page.keyboard.press('Escape');
      assert.deepEqual(await where(), ['settings', 'routes', 'all']);
      await page.keyboard.press('Escape');
      assert.deepEqual(await where(), ['settings', 'routes', 'main']);
      await page.keyboard.press('Escape');
      assert.deepEqual(await where(), ['settings', 'main', 'main']);
      await page.keyboard.press('Control+Backspace');
      assert.deepEqual(await where(), ['settings', 'main', 'main']);
      await page.keyboard.press('Escape');
      assert.deepEqual(await where(), ['home', 'main', 'main']);

      await goTo('all', 'main', 'main');
      await page.evaluate(() => {
        const field = document.createElement('input');
        field.id = 'probe';
        document.querySelector('main').append(field);
        field.focus();
      });
      await page.keyboard.press('Backspace');
      assert.deepEqual(await where(), ['all', 'main', 'main']);
      await page.keyboard.press('Escape');
      assert.notEqual(await page.evaluate(() => document.activeElement?.id), 'probe');
      assert.deepEqual(await where(), ['all', 'main', 'main']);
      await page.keyboard.press('Escape');
      assert.deepEqual(await where(), ['home', 'main', 'main']);
    });
  });

  it('suppresses the context menu except in fields and selectable text', async () => {
    await withPage({ setup: () => (window.__fakeHost.handlers.Bootstrap = () => Promise.reject('нет ядра')), failsToStart: true }, async (page) => {
      await page.locator('.fatal').waitFor();
      const prevented = (selector) => page.evaluate((sel) => {
        const target = sel === 'input' ? document.body.appendChild(document.createElement('input')) : document.querySelector(sel);
        const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
        target.dispatchEvent(e);
        return e.defaultPrevented;
      }, selector);
      assert.equal(await prevented('.titlebar'), true);
      assert.equal(await prevented('.fatal'), false);
      assert.equal(await prevented('input'), false);
    });
  });

  it('shows a tooltip on hover after a moment and hides it on a press', async () => {
    await withPage({}, async (page) => {
      await page.getByRole('button', { name: 'Свернуть' }).hover();
      const tooltip = page.getByRole('tooltip');
      await tooltip.waitFor();
      assert.equal((await tooltip.textContent()).trim(), 'Свернуть');
      const box = await tooltip.boundingBox();
      const button = await page.getByRole('button', { name: 'Свернуть' }).boundingBox();
      assert.ok(box.y >= button.y + button.height, 'below the button');
      assert.ok(box.x + box.width <= 1200 - 8 + 0.5, 'inside the window');
      await page.mouse.down();
      await tooltip.waitFor({ state: 'hidden' });
      await page.mouse.up();
      // Keyboard focus shows the tooltip of the focused element at once.
      await page.mouse.move(600, 600);
      await page.getByRole('button', { name: 'Свернуть' }).focus();
      await page.keyboard.press('Tab');
      await tooltip.waitFor();
      assert.equal((await tooltip.textContent()).trim(), 'Закрыть');
    });
  });
});
