// The home screen, its server list and the subscription and server dialogs against the fake host.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { fixture } from './kit/fixtures.mjs';
import { callsOf, emit, shot } from './kit/browser.mjs';
import { DE, FI, app, connectedState, homeBoot, homeSuite, pings, rowOf, subs, text, toastTexts, visibleRows } from './homekit.mjs';

const open = homeSuite();

describe('the state panel', () => {
  it('shows every situation\'s heading, big button and recovery actions', async () => {
    const cases = fixture('home/states');
    const plain = () => {
      const [main] = subs();
      return [{ ...main, info: { ...main.info, supportUrl: '' }, servers: main.servers.map((s) => ({ ...s, xdns: false })) }];
    };
    for (const c of cases) {
      let list = c.subs === 'plain' ? plain() : c.subs ?? subs();
      if (c.expired) list = list.map((s, i) => (i === 0 ? { ...s, info: { ...s.info, expireEpochSec: 1 } } : s));
      const boot = homeBoot({ subs: list, state: c.state ?? {}, fatal: c.fatal ?? '', netMode: c.netMode ?? '' });
      await open({ boot }, async (page) => {
        if (c.addBusy) await app(page, () => (__fakeHost.page.appState.addBusy = true));
        const button = page.locator('[data-test="big-button"]');
        assert.equal(await text(page, '[data-test="heading"]'), c.heading, c.name);
        assert.equal((await button.innerText()).replace(/\s+/g, ' ').trim(), c.button, c.name);
        assert.equal(await button.isDisabled(), c.disabled === true || c.addBusy === true, c.name);
        const actions = await page.locator('[data-test="recovery"] > *').allInnerTexts();
        assert.deepEqual(actions.map((a) => a.trim()), c.actions, c.name);
        assert.equal(await page.getByText('Проверить подключение').count(), c.check ? 1 : 0, c.name);
        await shot(page, `state-${c.name}`);
      });
    }
  });

  it('counts the seconds of one stage from the third second on', async () => {
    const boot = homeBoot({ state: { conn: 'connecting', stage: 'Запускаем ядро', activeKey: DE } });
    await open({ boot, clock: true }, async (page) => {
      const line = () => text(page, '[data-test="state-line"]');
      assert.equal(await line(), 'Запускаем ядро');
      await page.clock.runFor(2000);
      assert.equal(await line(), 'Запускаем ядро');
      await page.clock.runFor(1000);
      assert.equal(await line(), 'Запускаем ядро · 3 с');
      await page.clock.runFor(4000);
      assert.equal(await line(), 'Запускаем ядро · 7 с');
      await emit(page, 'state', { ...boot.state, stage: 'Проверяем сервер' });
      assert.equal(await line(), 'Проверяем сервер');
      await emit(page, 'state', { ...boot.state, stage: 'Проверяем сервер', pingMs: 5 });
      await page.clock.runFor(3000);
      assert.equal(await line(), 'Проверяем сервер · 3 с');
    });
  });

  it('keeps a failed check, lets a good one fade after 6 s and drops an answer that comes after the state left "connected"', async () => {
    await open({ boot: homeBoot({ state: connectedState() }), clock: true }, async (page) => {
      const line = () => text(page, '[data-test="state-line"]');
      const answer = (value) => app(page, (v) => (__fakeHost.handlers.CheckConnection = () => v), value);
      await answer({ ok: true, ms: 400 });
      await page.getByText('Проверить подключение').click();
      await page.getByText('Всё в порядке, сайты открываются').waitFor();
      await page.clock.runFor(5900);
      assert.equal(await line(), 'Всё в порядке, сайты открываются');
      await page.clock.runFor(200);
      assert.match(await line(), /^Работает уже /);

      await answer({ ok: true, ms: 401 });
      await page.getByText('Проверить подключение').click();
      await page.getByText('Сайты открываются, но медленно').waitFor();
      assert.deepEqual(await page.locator('[data-test="recovery"] button').allInnerTexts(), ['Найти сервер быстрее', 'Проверить ещё раз']);
      await page.clock.runFor(6100);
      assert.match(await line(), /^Работает уже /);

      await app(page, () => (__fakeHost.handlers.CheckConnection = () => Promise.reject('нет ответа')));
      await page.getByText('Проверить подключение').click();
      await page.getByText('Через этот сервер сайты не открываются').waitFor();
      await page.clock.runFor(20000);
      assert.equal(await line(), 'Через этот сервер сайты не открываются');
      assert.deepEqual(await page.locator('[data-test="recovery"] button').allInnerTexts(), ['Выбрать сервер за меня', 'Проверить ещё раз']);
      await shot(page, 'check-failed');

      // An answer held until the state has left "connected" and come back is not shown.
      await app(page, () => {
        __fakeHost.handlers.CheckConnection = () => new Promise((resolve) => (window.releaseCheck = () => resolve({ ok: false, ms: 0 })));
      });
      await page.getByText('Проверить ещё раз').click();
      await page.getByText('Проверяем, открываются ли сайты…').waitFor();
      await emit(page, 'state', connectedState({ conn: 'reconnecting' }));
      await app(page, () => window.releaseCheck());
      await page.getByText('Связь с сервером оборвалась, пробуем снова.').waitFor();
      await emit(page, 'state', connectedState());
      assert.match(await line(), /^Работает уже /);
      assert.equal((await callsOf(page, 'CheckConnection')).length, 4);
    });
  });

  it('asks before a mode change while connected and stores the mode on "Переключить"', async () => {
    const guard = { installed: true, compatible: true, updateBlock: true, outdated: false };
    await open({ boot: homeBoot({ state: connectedState(), guard }) }, async (page) => {
      await page.getByRole('button', { name: /браузеры и программы/ }).click();
      await page.getByRole('menuitemradio', { name: /Всё, включая игры/ }).click();
      const sheet = page.getByRole('dialog', { name: 'Пустить через VPN всё, включая игры?' });
      await sheet.waitFor();
      assert.match(await sheet.innerText(), /VPN переподключится на несколько секунд\./);
      await shot(page, 'mode-question');
      await sheet.getByText('Переключить').click();
      await page.getByText('Переподключаемся в новом режиме').waitFor();
      assert.deepEqual(await callsOf(page, 'SetSetting'), [['mode', 'tun']]);
    });
  });
});

describe('the helper before the tunnel', () => {
  const guardDialog = (page) => page.getByRole('dialog', { name: 'Режим «Всё, включая игры»' });
  const tunSettings = (boot) => ({ ...boot.settings, mode: 'tun' });

  it('offers an outdated helper its update on the first press only, then connects', async () => {
    const outdated = { installed: true, compatible: true, updateBlock: false, outdated: true };
    const boot = homeBoot({ guard: outdated });
    boot.settings = tunSettings(boot);
    await open({ boot }, async (page) => {
      const button = page.locator('[data-test="big-button"]');
      await button.click();
      await guardDialog(page).waitFor();
      assert.equal(await guardDialog(page).getByRole('button', { name: 'Обновить помощника' }).count(), 1);
      assert.equal((await callsOf(page, 'Connect')).length, 0);
      await shot(page, 'guard-outdated');
      await guardDialog(page).getByRole('button', { name: 'Не сейчас' }).click();
      await guardDialog(page).waitFor({ state: 'detached' });
      await button.click();
      await page.waitForFunction(() => __fakeHost.calls.some((c) => c.name === 'Connect'));
      assert.equal(await guardDialog(page).count(), 0);
    });
    // Outside the tunnel, or with a current helper, the press connects at once.
    for (const [guard, mode] of [[outdated, 'proxy'], [{ ...outdated, outdated: false }, 'tun']]) {
      const other = homeBoot({ guard });
      other.settings = { ...other.settings, mode };
      await open({ boot: other }, async (page) => {
        await page.locator('[data-test="big-button"]').click();
        await page.waitForFunction(() => __fakeHost.calls.some((c) => c.name === 'Connect'));
        assert.equal(await guardDialog(page).count(), 0, mode);
      });
    }
  });

  it('asks for the helper when the home menu chooses the tunnel without one, then asks the mode question', async () => {
    const good = { installed: true, compatible: true, updateBlock: true, outdated: false };
    await open({ boot: homeBoot({ state: connectedState() }) }, async (page) => {
      await app(page, (g) => (__fakeHost.handlers.InstallGuard = () => g), good);
      await page.getByRole('button', { name: /браузеры и программы/ }).click();
      await page.getByRole('menuitemradio', { name: /Всё, включая игры/ }).click();
      await guardDialog(page).waitFor();
      assert.equal(await app(page, () => __fakeHost.page.appState.modeAsk), '');
      await guardDialog(page).getByRole('button', { name: 'Продолжить' }).click();
      await page.getByRole('dialog', { name: 'Пустить через VPN всё, включая игры?' }).waitFor();
      assert.deepEqual(await callsOf(page, 'SetSetting'), []);
    });
  });
});

describe('the details view and the view rules', () => {
  it('shows the delay the server check measured for the server in use when the state has none', async () => {
    await open({ boot: homeBoot({ state: connectedState() }) }, async (page) => {
      await page.getByText('Скорость и подробности').click();
      const facts = page.locator('[data-test="conn-view"] .facts');
      await facts.waitFor();
      assert.match(await facts.innerText(), /Задержка\s+84 мс · быстрый/);
      await emit(page, 'ping', { key: DE, result: { ...pings()[DE], ms: 140 } });
      await page.waitForFunction(() => /140 мс · средний/.test(document.querySelector('[data-test="conn-view"] .facts').innerText));
    });
  });

  it('tells the answer of "Проверить и вернуться" unless the return already happened', async () => {
    const fellBack = connectedState({ activeKey: FI, activeName: '🇫🇮 Финляндия', fellBackFrom: '🇩🇪 Германия' });
    await open({ boot: homeBoot({ state: fellBack }) }, async (page) => {
      await app(page, ([back, key]) => {
        __fakeHost.handlers.ReturnToSelected = () => {
          __fakeHost.emit('state', { ...back, activeKey: key, activeName: '🇩🇪 Германия', fellBackFrom: '' });
          return 'Возвращаемся на 🇩🇪 Германия';
        };
      }, [fellBack, DE]);
      await page.getByText('Проверить и вернуться').click();
      await page.getByText('Проверить и вернуться').waitFor({ state: 'detached' });
      await emit(page, 'state', fellBack);
      await app(page, () => (__fakeHost.handlers.ReturnToSelected = () => '🇩🇪 Германия всё ещё не отвечает — остаёмся на текущем сервере'));
      await page.getByText('Проверить и вернуться').click();
      await page.locator('.toast', { hasText: 'всё ещё не отвечает' }).waitFor();
      assert.deepEqual(await toastTexts(page), ['🇩🇪 Германия всё ещё не отвечает — остаёмся на текущем сервере']);
    });
  });

  it('shows live speeds, the graph and the facts, runs the speed test and goes home when the state leaves "connected"', async () => {
    await open({ boot: homeBoot({ state: connectedState({ pingMs: 84 }) }) }, async (page) => {
      await page.getByText('Скорость и подробности').click();
      const view = page.locator('[data-test="conn-view"]');
      await view.waitFor();
      await emit(page, 'traffic', { up: 25000, down: 1562500, totalUp: 2048, totalDown: 5 * 1024 * 1024 });
      assert.equal(await view.locator('[data-test="down-now"]').innerText(), '12,5 Мбит/с');
      const facts = await view.locator('.facts').innerText();
      assert.match(facts, /Место выхода\s+Нидерланды, Амстердам/);
      assert.match(facts, /Задержка\s+84 мс · быстрый/);
      assert.match(facts, /Всего загружено\s+5,0 МБ/);
      assert.equal(await view.getByText('начало').count(), 1);
      for (let i = 0; i < 39; i++) await emit(page, 'traffic', { up: 0, down: 20000000, totalUp: 0, totalDown: 0 });
      await view.getByText('40 секунд назад').waitFor();
      assert.equal(await view.getByText('Около 15 секунд, расходует трафик').count(), 1);
      await view.getByText('Измерить', { exact: true }).click();
      assert.deepEqual(await callsOf(page, 'RunSpeedTest'), [[]]);
      await emit(page, 'speedtest', { status: 'upload', down: 5000000, up: 1250000, progress: 0.5, error: '' });
      assert.match(await view.locator('[data-test="speedtest"]').innerText(), /Идёт замер отдачи · 10,0 Мбит\/с/);
      await emit(page, 'speedtest', { status: 'done', down: 5000000, up: 1250000, progress: 1, error: '' });
      assert.match(await view.locator('[data-test="speedtest"]').innerText(), /Замерено в \d\d:\d\d: загрузка 40,0 Мбит\/с, отдача 10,0 Мбит\/с/);
      await shot(page, 'conn-view');
      await emit(page, 'state', connectedState({ conn: 'reconnecting' }));
      await page.waitForFunction(() => __fakeHost.page.appState.view === 'home');
    });
  });

  it('returns home from "all" on a failure and when every server is gone', async () => {
    await open({ boot: homeBoot() }, async (page) => {
      const view = () => app(page, () => __fakeHost.page.appState.view);
      await page.getByText('Все серверы · 9').click();
      await emit(page, 'state', { ...connectedState(), conn: 'disconnected', error: 'Сервер не ответил' });
      await page.waitForFunction(() => __fakeHost.page.appState.view === 'home');
      await page.getByText('Все серверы · 9').click();
      assert.equal(await view(), 'all');
      await emit(page, 'subs', subs().map((s) => ({ ...s, servers: [] })));
      await page.waitForFunction(() => __fakeHost.page.appState.view === 'home');
    });
  });

  it('copies the support report and tells how a list refresh went', async () => {
    const boot = homeBoot({ fatal: 'Не удалось подготовить ядро: нет места', coreVersion: '25.10.15', version: '1.4.0' });
    await open({ boot }, async (page) => {
      await page.getByText('Отчёт для поддержки').click();
      await page.getByText('Отчёт скопирован. Вставьте его в сообщение поддержке').waitFor();
      assert.equal(await app(page, () => __fakeHost.clipboard), 'Tarnwick Rarid 1.4.0 (ядро 25.10.15)\nстрока журнала');
    });
    await open({ boot: homeBoot({ state: { error: 'Сервер не ответил' } }) }, async (page) => {
      await page.getByText('Обновить список', { exact: true }).click();
      await page.getByText('Список серверов обновлён. Попробуйте подключиться').waitFor();
      await app(page, () => (__fakeHost.handlers.RefreshAll = () => 0));
      await page.getByText('Обновить список', { exact: true }).click();
      await page.getByText('Обновить список не удалось. Проверьте интернет').waitFor();
    });
  });
});

describe('text from outside', () => {
  const renamed = (name, title) => subs().map((s, i) => (i === 0 ? {
    ...s, title: title ?? s.title, info: { ...s.info, expireEpochSec: Math.floor(Date.now() / 1000) + 3 * 86400 - 60 },
    servers: s.servers.map((v) => (v.key === DE ? { ...v, name } : v)),
  } : s));
  const box = (page, selector) => page.locator(selector).first().evaluate((el) => ({
    height: el.getBoundingClientRect().height, width: el.clientWidth, full: el.scrollWidth,
  }));

  it('cuts a long server name and a long group title with an ellipsis, keeping the button one line and the expiry shown', async () => {
    const long = `🇩🇪 ${'Очень длинное имя сервера '.repeat(8)}`;
    await open({ boot: homeBoot({ subs: renamed(long, 'Подписка '.repeat(22)) }) }, async (page) => {
      const button = await box(page, '[data-test="big-button"]');
      const name = await box(page, '[data-test="big-button"] .outside');
      assert.ok(name.full > name.width, 'the name is cut');
      const detail = await box(page, '[data-test="group-detail"]');
      assert.equal(await text(page, '[data-test="group-detail"]'), 'действует ещё 3 дня');
      assert.ok(detail.width > 0 && detail.full <= detail.width, 'the expiry is shown whole beside the long title');
      const title = await box(page, '[data-test="group-head"] .title');
      assert.ok(title.full > title.width, 'the title is cut');
      await shot(page, 'long-names');
      await emit(page, 'subs', renamed('🇩🇪 Германия', 'Основная подписка'));
      await page.locator('[data-test="big-button"]', { hasText: 'Германия' }).waitFor();
      assert.equal((await box(page, '[data-test="big-button"]')).height, button.height, 'the long name took no second line');
    });
  });

  it('keeps a direction override inside the name it came with', async () => {
    const boot = homeBoot({ subs: renamed('Сервер \u202Eabc'), state: connectedState() });
    await open({ boot }, async (page) => {
      await page.getByText(/Все серверы · \d+/).click();
      await page.locator('[data-test="summary"]').waitFor();
      // Where the first and the last letter of the words after the name are drawn: left to right.
      const order = await page.evaluate(() => {
        const walker = document.createTreeWalker(document.querySelector('[data-test="summary"]'), NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          const at = node.data.indexOf('· через');
          if (at < 0) continue;
          const x = (i) => {
            const r = document.createRange();
            r.setStart(node, i);
            r.setEnd(node, i + 1);
            return r.getBoundingClientRect().left;
          };
          return { first: x(at), last: x(node.data.trimEnd().length - 1) };
        }
        return null;
      });
      assert.ok(order, 'the mode words follow the name');
      assert.ok(order.first < order.last, `the words after the name read left to right (${order.first} < ${order.last})`);
    });
  });
});

describe('the server list', () => {
  it('shows the exit country over a different flag with its tooltip, never over an EU flag', async () => {
    await open({ boot: homeBoot() }, async (page) => {
      const flag = (key) => rowOf(page, key).locator('[data-test="flag"] img');
      assert.equal(await flag(DE).getAttribute('src'), 'flags/nl.webp');
      assert.equal(await flag('0f1e2d3c4b5a6978').getAttribute('src'), 'flags/eu.webp');
      await rowOf(page, DE).locator('[data-test="flag"]').hover();
      const tip = page.locator('.tooltip, [role="tooltip"]').first();
      await tip.waitFor();
      assert.equal(
        await tip.innerText(),
        'В названии сервера указана другая страна (DE), но проверка показала иначе.\nСервер выходит в интернет здесь: Нидерланды, Амстердам',
      );
      assert.deepEqual(
        await Promise.all([DE, '0f1e2d3c4b5a6978', FI, '9999aaaabbbbcccc'].map((k) => rowOf(page, k).locator('[data-test="rate"]').innerText())),
        ['быстрый 84 мс', 'средний 180 мс', 'не отвечает', 'медленный 320 мс'],
      );
      await shot(page, 'list-home');
    });
  });

  it('lays 5 servers in 3 rows on home and in 2 rows on "all" at 1400 px', async () => {
    await open({ boot: homeBoot(), viewport: { width: 1400, height: 900 } }, async (page) => {
      const rows = async () => new Set(await visibleRows(page).evaluateAll((els) => els.map((e) => e.style.top))).size;
      assert.equal(await visibleRows(page).count(), 5);
      assert.equal(await rows(), 3);
      await page.getByText('Все серверы · 9').click();
      await page.getByText('Свернуть', { exact: true }).waitFor();
      const firstGrid = page.locator('[data-test="grid"]').first();
      assert.equal(await firstGrid.evaluate((el) => el.style.height), '80px');
      await page.setViewportSize({ width: 1399, height: 900 });
      await page.waitForFunction(() => document.querySelector('[data-test="grid"]').style.height === '120px');
      await shot(page, 'list-all');
    });
  });

  it('selects on a double click while connected without reconnecting and offers "Переключиться"', async () => {
    await open({ boot: homeBoot({ state: connectedState() }) }, async (page) => {
      await rowOf(page, FI).locator('.name').dblclick();
      await rowOf(page, FI).getByText('Переключиться').waitFor();
      assert.deepEqual(await callsOf(page, 'SelectServer'), [[FI]]);
      assert.deepEqual(await callsOf(page, 'Connect'), []);
      await rowOf(page, FI).getByText('Переключиться').click();
      assert.deepEqual(await callsOf(page, 'Connect'), [[]]);
    });
    await open({ boot: homeBoot() }, async (page) => {
      await rowOf(page, FI).locator('.name').dblclick();
      await page.waitForFunction(() => __fakeHost.calls.some((c) => c.name === 'Connect'));
      assert.deepEqual(await callsOf(page, 'SelectServer'), [[FI]]);
    });
  });

  it('words the removal in its three plural forms and warns of the disconnect only for the active subscription', async () => {
    const removal = async (page, at) => {
      await page.getByRole('button', { name: 'Удалить подписку' }).nth(at).click();
      const sheet = page.getByRole('dialog');
      const said = [await sheet.locator('.sheet-title').innerText(), await sheet.locator('.confirm-text').innerText()];
      await sheet.getByText('Оставить').click();
      await sheet.waitFor({ state: 'detached' });
      return said;
    };
    const fetchedTail = '\nВернуть подписку можно ссылкой из личного кабинета.';
    await open({ boot: homeBoot({ state: connectedState() }) }, async (page) => {
      await page.getByText('Все серверы · 9').click();
      assert.deepEqual(await removal(page, 0), ['Удалить «Основная подписка»?', `5 серверов пропадут из списка. VPN отключится.${fetchedTail}`]);
      assert.deepEqual(await removal(page, 1), ['Удалить «Запасная»?', `3 сервера пропадут из списка.${fetchedTail}`]);
      assert.deepEqual(await removal(page, 2), ['Удалить «Мои серверы»?', '1 сервер пропадёт из списка.']);
    });
    await open({ boot: homeBoot() }, async (page) => {
      await page.getByText('Все серверы · 9').click();
      assert.deepEqual((await removal(page, 0))[1], `5 серверов пропадут из списка.${fetchedTail}`);
      await page.getByRole('button', { name: 'Удалить подписку' }).nth(1).click();
      await page.getByRole('dialog').getByText('Удалить', { exact: true }).click();
      assert.deepEqual(await callsOf(page, 'RemoveSubscription'), [['https://other.example/s/3']]);
    });
  });
});

describe('many servers', () => {
  const keyAt = (page, i) => app(page, (at) => __fakeHost.page.appState.subs[0].servers[at].key, i);
  // Sends one server's result as the program does, and answers the redraws it caused once the
  // next frame is drawn.
  const result = (page, key, ms) => app(page, ([k, m, record]) => {
    const fake = window.__fakeHost;
    fake.rowRenders = 0;
    fake.gridRenders = 0;
    fake.emit('ping', { key: k, result: { ...record, ms: m } });
    return new Promise((resolve) => requestAnimationFrame(() => resolve({ rows: fake.rowRenders, grids: fake.gridRenders })));
  }, [key, ms, pings()[DE]]);

  it('takes each result of a sweep over 100,000 servers into its own row and redraws no list', async () => {
    await open({ list: { servers: 100000, pending: true } }, async (page) => {
      const [shown, hidden] = [await keyAt(page, 1), await keyAt(page, 30000)];
      await rowOf(page, shown).waitFor();
      assert.deepEqual(await result(page, shown, 300), { rows: 1, grids: 0 }, 'a row in view');
      assert.equal(await rowOf(page, shown).locator('[data-test="rate"]').innerText(), 'медленный 300 мс');
      assert.deepEqual(await result(page, hidden, 90), { rows: 0, grids: 0 }, 'a row out of view');
      assert.ok((await visibleRows(page).locator('.home-spinner').count()) > 0, 'the others still wait');

      // The result out of view is there once its row is scrolled to.
      await app(page, () => {
        const box = document.querySelector('[data-test="server-list"] .scroller');
        const grid = document.querySelector('[data-test="grid"]');
        box.scrollTop += grid.getBoundingClientRect().top - box.getBoundingClientRect().top + 40 * 30000;
      });
      await rowOf(page, hidden).locator('[data-test="rate"]', { hasText: 'быстрый 90 мс' }).waitFor();
    });
  });

  it('shows a name of kilobytes cut with an ellipsis, in its row, on the big button, in the lines about the state and in a toast', async () => {
    await open({ list: { servers: 3, nameLength: 20000 } }, async (page) => {
      const key = await keyAt(page, 0);
      const full = await app(page, () => __fakeHost.page.appState.subs[0].servers[0].name);
      assert.ok(full.length > 20000);
      const row = rowOf(page, key);
      const name = await row.locator('.name').textContent();
      assert.ok(name.length <= 201 && name.endsWith('…'), `the row shows ${name.length} characters`);
      assert.ok(full.includes(name.slice(0, -1)), 'the row shows the head of the name');
      assert.ok((await row.locator('.info').getAttribute('aria-label')).length <= 220);
      const button = await page.locator('[data-test="big-button"]').innerText();
      assert.ok(button.length < 300 && button.includes('…'), `the big button shows ${button.length} characters`);

      // Up on another server, and then after a fallback from the selected one.
      const other = await app(page, () => __fakeHost.page.appState.subs[0].servers[1]);
      const up = connectedState({ activeKey: other.key, activeName: other.name });
      await emit(page, 'state', up);
      const note = await page.locator('[data-test="recovery"]').innerText();
      assert.ok(note.length < 300 && note.includes('…'), `the note of the selected server shows ${note.length} characters`);
      await emit(page, 'state', { ...up, fellBackFrom: full });
      await page.locator('[data-test="state-line"]', { hasText: 'не отвечает' }).waitFor();
      const line = await text(page, '[data-test="state-line"]');
      assert.ok(line.length < 600 && line.includes('…'), `the state line shows ${line.length} characters`);
      await emit(page, 'picked', full);
      await page.locator('.toast .toast-text', { hasText: 'Выбрали' }).waitFor();
      const [picked] = await toastTexts(page);
      assert.ok(picked.length < 300 && picked.startsWith('Выбрали ') && picked.includes('…'), `the toast shows ${picked.length} characters`);
    });
  });

  // Builds the lists in the page and times, in the same browser, how long the "all" view takes to
  // draw them and to take a "pings" event for every server, the small list beside the large one.
  function measureLists() {
    const { appState } = __fakeHost.page;
    const settle = () => new Promise((resolve) => setTimeout(resolve, 0)).then(() => document.body.offsetHeight);
    const make = (groups, per) => Array.from({ length: groups }, (_, g) => ({
      url: `https://s${g}.example/sub`, title: `Подписка ${g}`, local: false, updatedAt: 0, refreshing: false,
      info: { announce: '', supportUrl: '', webPageUrl: '', updateIntervalHours: 12, upload: 0, download: 0, total: 0, expireEpochSec: 0, healthEvery: 0 },
      servers: Array.from({ length: per }, (_, i) => ({
        key: `k${g}-${i}`, name: `🇩🇪 Сервер ${g}-${i}`, address: `h${i}.example`, port: 443, line: 'VLESS · TCP · TLS',
        balancer: false, finalmask: false, xdns: false,
      })),
    }));
    const pingsOf = (subs, ms) => Object.fromEntries(subs.flatMap((s) => s.servers.map((v) => [v.key, {
      ms, jitter: -1, error: '', pending: false, at: 0, exitCc: '', exitLocation: '',
    }])));
    const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
    const small = make(1, 200);
    const large = make(50, 200);
    const lists = { small: { subs: small, pings: pingsOf(small, 90) }, large: { subs: large, pings: pingsOf(large, 90) } };
    const times = { small: { draw: [], pings: [] }, large: { draw: [], pings: [] } };
    const home = appState.subs;
    return (async () => {
      for (let round = 0; round < 5; round++) {
        for (const name of ['small', 'large']) {
          appState.view = 'home';
          appState.subs = home;
          appState.pings = {};
          await settle();
          let t0 = performance.now();
          appState.subs = lists[name].subs;
          appState.view = 'all';
          await settle();
          times[name].draw.push(performance.now() - t0);
          t0 = performance.now();
          window.twHost.__dispatch('pings', lists[name].pings);
          await settle();
          times[name].pings.push(performance.now() - t0);
        }
      }
      const rows = document.querySelectorAll('[data-test="server-row"]').length;
      const rates = [...document.querySelectorAll('[data-test="server-row"] [data-test="rate"]')].map((e) => e.textContent.trim());
      return {
        draw: { small: median(times.small.draw), large: median(times.large.draw) },
        pings: { small: median(times.small.pings), large: median(times.large.pings) },
        rows,
        rates: new Set(rates),
      };
    })().then((r) => ({ ...r, rates: [...r.rates] }));
  }

  it('draws the "all" view of 50 × 200 servers and takes a "pings" event for all of them within 10 × the time of 200', async (t) => {
    await open({ boot: homeBoot() }, async (page) => {
      const r = await app(page, measureLists);
      t.diagnostic(`drawing ${r.draw.small.toFixed(1)} / ${r.draw.large.toFixed(1)} ms, pings ${r.pings.small.toFixed(1)} / ${r.pings.large.toFixed(1)} ms, ${r.rows} rows drawn`);
      assert.ok(r.rows > 0 && r.rows < 200, `only the rows in view are drawn (${r.rows})`);
      assert.deepEqual(r.rates, ['быстрый 90 мс'], 'the drawn rows show the new pings');
      assert.ok(r.draw.large <= 10 * r.draw.small, `drawing: ${r.draw.large.toFixed(1)} ms against ${r.draw.small.toFixed(1)} ms`);
      assert.ok(r.pings.large <= 10 * r.pings.small, `pings: ${r.pings.large.toFixed(1)} ms against ${r.pings.small.toFixed(1)} ms`);
      await shot(page, 'list-all-10000');

      // One server's ping redraws its row and no other.
      await app(page, () => (__fakeHost.rowRenders = 0));
      await app(page, () => window.twHost.__dispatch('ping', {
        key: 'k0-1', result: { ms: 300, jitter: -1, error: '', pending: false, at: 0, exitCc: '', exitLocation: '' },
      }));
      await page.waitForFunction(() => document.querySelector('[data-key="k0-1"] [data-test="rate"]')?.textContent.trim() === 'медленный 300 мс');
      assert.equal(await app(page, () => __fakeHost.rowRenders), 1);

      // Scrolling far down draws the rows that come into view there.
      await app(page, () => {
        const box = document.querySelector('[data-test="server-list"] .scroller');
        const grid = document.querySelectorAll('[data-test="grid"]')[30];
        box.scrollTop += grid.getBoundingClientRect().top - box.getBoundingClientRect().top + 40 * 50;
      });
      await page.locator('[data-key="k30-50"]').waitFor();
      assert.equal(await page.locator('[data-key="k0-1"]').count(), 0);
    });
  });
});
