// The paste-add and the subscription, server and confirmation dialogs against the fake host.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { fixture } from './kit/fixtures.mjs';
import { callsOf, shot } from './kit/browser.mjs';
import { DE, app, homeBoot, homeSuite, rowOf, subs, toastTexts } from './homekit.mjs';

const open = homeSuite();

const setClipboard = (page, value) => app(page, (v) => (__fakeHost.clipboard = v), value);
const answerAdd = (page, answer) =>
  app(page, (a) => (__fakeHost.handlers.AddSubscription = () => (typeof a === 'string' ? Promise.reject(a) : a)), answer);
const dialog = (page) => page.getByRole('dialog');
const sheetTitle = (page) => dialog(page).locator('.sheet-title').innerText();

describe('paste-add', () => {
  it('opens the empty dialog without a call for a text that is no link or has 4000 characters', async () => {
    await open({ boot: homeBoot() }, async (page) => {
      for (const clip of ['просто текст', 'tg://resolve?domain=x', `https://${'a'.repeat(3992)}`]) {
        await setClipboard(page, clip);
        await page.getByRole('button', { name: 'Добавить', exact: true }).click();
        await dialog(page).waitFor();
        assert.equal(await sheetTitle(page), 'Добавить подписку');
        assert.equal(await dialog(page).locator('textarea').inputValue(), '');
        await dialog(page).getByLabel('Закрыть').click();
        await dialog(page).waitFor({ state: 'detached' });
      }
      assert.deepEqual(await callsOf(page, 'AddSubscription'), []);
    });
  });

  it('adds a new address, says an existing one was refreshed, and opens the dialog with the text and the error on failure', async () => {
    await open({ boot: homeBoot() }, async (page) => {
      await answerAdd(page, { title: 'Новая', servers: 3, url: 'https://new.example/s' });
      await setClipboard(page, '  https://new.example/s  ');
      await page.getByRole('button', { name: 'Добавить', exact: true }).click();
      await page.getByText('Подписка «Новая» добавлена — 3 сервера').waitFor();
      assert.deepEqual(await callsOf(page, 'AddSubscription'), [['https://new.example/s']]);
      assert.deepEqual(await callsOf(page, 'PingAll'), [['https://new.example/s']]);

      await answerAdd(page, { title: 'Основная подписка', servers: 5, url: subs()[0].url });
      await setClipboard(page, subs()[0].url);
      await page.getByRole('button', { name: 'Добавить', exact: true }).click();
      await page.getByText('Подписка «Основная подписка» уже была — обновили').waitFor();

      await answerAdd(page, 'Ссылка не отвечает: сервер вернул 404');
      await setClipboard(page, 'vless://id@host:443#x');
      await page.getByRole('button', { name: 'Добавить', exact: true }).click();
      await dialog(page).waitFor();
      assert.equal(await sheetTitle(page), 'Эта ссылка не подошла');
      assert.equal(await dialog(page).locator('textarea').inputValue(), 'vless://id@host:443#x');
      assert.equal(await dialog(page).locator('[data-test="add-error"]').innerText(), 'Ссылка не отвечает: сервер вернул 404');
      assert.equal(await dialog(page).locator('[data-test="add-submit"]').innerText(), 'Попробовать снова');
      assert.equal((await callsOf(page, 'AddSubscription')).length, 3, 'the dialog opened with an error does not submit again');
      await shot(page, 'add-error');
    });
  });
});

describe('the add dialog', () => {
  it('submits a prefill at once and offers to connect after success', async () => {
    await open({ boot: homeBoot() }, async (page) => {
      await answerAdd(page, { title: 'Из ссылки', servers: 1, url: 'https://import.example/s' });
      await app(page, () => __fakeHost.page.openAdd('https://import.example/s'));
      await page.getByText('Из ссылки — 1 сервер').waitFor();
      assert.equal(await sheetTitle(page), 'Подписка добавлена');
      assert.deepEqual(await callsOf(page, 'AddSubscription'), [['https://import.example/s']]);
      await shot(page, 'add-done');
      await dialog(page).getByText('Подключить').click();
      await dialog(page).waitFor({ state: 'detached' });
      assert.deepEqual(await callsOf(page, 'ConnectBest'), [[]]);
      assert.deepEqual(await app(page, () => [__fakeHost.page.appState.addOpen, __fakeHost.page.appState.addPrefill]), [false, '']);
    });
  });

  it('keeps what was typed with the error under it, and asks for a link when the field is empty', async () => {
    await open({ boot: homeBoot() }, async (page) => {
      await answerAdd(page, 'Не удалось прочитать подписку');
      await app(page, () => __fakeHost.page.openAdd(''));
      const field = dialog(page).locator('textarea');
      await field.waitFor();
      await dialog(page).locator('[data-test="add-submit"]').click();
      assert.equal(await dialog(page).locator('[data-test="add-error"]').innerText(), 'Вставьте ссылку подписки');
      await field.fill('https://broken.example/s');
      assert.equal(await dialog(page).locator('[data-test="add-error"]').count(), 0, 'typing clears the error');
      await field.press('Enter');
      await dialog(page).locator('[data-test="add-error"]').waitFor();
      assert.equal(await dialog(page).locator('[data-test="add-error"]').innerText(), 'Не удалось прочитать подписку');
      assert.equal(await field.inputValue(), 'https://broken.example/s');
    });
  });

  it('takes an import link that arrives while it is open, and one that arrives during a load after it', async () => {
    await open({ boot: homeBoot() }, async (page) => {
      await app(page, () => {
        window.finishAdd = [];
        __fakeHost.handlers.AddSubscription = (url) =>
          new Promise((ok) => window.finishAdd.push(() => ok({ title: `Из ${new URL(url).host}`, servers: 2, url })));
      });
      await app(page, () => __fakeHost.page.openAdd(''));
      await dialog(page).locator('textarea').fill('набрано вручную');
      await app(page, () => __fakeHost.emit('import', 'https://first.example/s'));
      await dialog(page).getByText('Загружаем…').waitFor();
      assert.equal(await dialog(page).locator('textarea').inputValue(), 'https://first.example/s');
      await app(page, () => __fakeHost.emit('import', 'https://second.example/s'));
      await app(page, () => window.finishAdd.shift()());
      await dialog(page).getByText('Из first.example — 2 сервера').waitFor({ state: 'detached' });
      await page.waitForFunction(() => window.finishAdd.length === 1);
      await app(page, () => window.finishAdd.shift()());
      await dialog(page).getByText('Из second.example — 2 сервера').waitFor();
      assert.deepEqual(await callsOf(page, 'AddSubscription'), [['https://first.example/s'], ['https://second.example/s']]);
    });
  });

  it('takes a link from the clipboard when opened empty', async () => {
    await open({ boot: homeBoot() }, async (page) => {
      await setClipboard(page, 'https://clip.example/s');
      await app(page, () => __fakeHost.page.openAdd(''));
      await page.waitForFunction(() => document.querySelector('[role="dialog"] textarea')?.value === 'https://clip.example/s');
      assert.deepEqual(await callsOf(page, 'AddSubscription'), []);
    });
  });
});

describe('the subscription dialog', () => {
  const openInfo = async (page) => {
    await page.getByRole('button', { name: 'О подписке' }).first().click();
    await dialog(page).waitFor();
  };

  it('shows the traffic bar in its tone and the facts, and no bar without a limit', async () => {
    const limited = subs();
    limited[0].info.expireEpochSec = Math.floor(Date.now() / 1000) + 3 * 86400 - 60;
    await open({ boot: homeBoot({ subs: limited }) }, async (page) => {
      await openInfo(page);
      assert.equal(await sheetTitle(page), 'Основная подписка');
      assert.equal(await dialog(page).locator('[data-test="sub-count"]').innerText(), '5 серверов · осталось 3 дня');
      assert.equal(await dialog(page).locator('[data-test="traffic-bar"]').getAttribute('data-tone'), 'amber');
      const facts = await dialog(page).locator('[data-test="sub-facts"]').innerText();
      assert.match(facts, /Израсходовано\s+7,00 ГБ из 10,00 ГБ/);
      assert.match(facts, /Осталось\s+3,00 ГБ/);
      assert.match(facts, /Поддержка\s+help\.panel\.example/);
      assert.equal(await dialog(page).getByText('Продлить подписку').count(), 1);
      await shot(page, 'sub-dialog');
      await dialog(page).getByText('Продлить подписку').click();
      await dialog(page).getByText('Скопировать ссылку').click();
      await dialog(page).getByText('Ссылка скопирована').waitFor();
      assert.deepEqual(await app(page, () => [__fakeHost.opened, __fakeHost.clipboard]), [['https://panel.example/cabinet'], limited[0].url]);
    });
    const open_ = subs();
    open_[0].info = { ...open_[0].info, total: 0, upload: 0, download: 2048 };
    await open({ boot: homeBoot({ subs: open_ }) }, async (page) => {
      await openInfo(page);
      assert.equal(await dialog(page).locator('[data-test="traffic-bar"]').count(), 0);
      const facts = await dialog(page).locator('[data-test="sub-facts"]').innerText();
      assert.match(facts, /Израсходовано\s+2 КБ\n/);
      assert.doesNotMatch(facts, /Осталось/);
      assert.equal(await dialog(page).getByText('Личный кабинет').count(), 1);
    });
  });

  it('counts a panel link of another scheme as none: the account page stands in, and no support control is shown', async () => {
    const odd = subs();
    odd[0].info = { ...odd[0].info, webPageUrl: 'tg://resolve?domain=panel', supportUrl: 'mailto:help@panel.example',
      expireEpochSec: Math.floor(Date.now() / 1000) - 3600 };
    await open({ boot: homeBoot({ subs: odd, state: { error: 'Сервер не ответил' } }) }, async (page) => {
      const home = page.locator('.home');
      assert.equal(await home.getByText('Написать в поддержку').count(), 0);
      assert.equal(await home.getByText('Отчёт для поддержки').count(), 1);
      await home.getByText('Продлить подписку').click();
      await openInfo(page);
      assert.doesNotMatch(await dialog(page).locator('[data-test="sub-facts"]').innerText(), /Поддержка/);
      await dialog(page).getByText('Продлить подписку').click();
      assert.deepEqual(await app(page, () => __fakeHost.opened), ['https://id.tarnwick.app/', 'https://id.tarnwick.app/']);
      await dialog(page).getByLabel('Закрыть').click();
      await app(page, () => Object.assign(__fakeHost.page.appState, { view: 'settings', settingsPage: 'help' }));
      await page.getByRole('button', { name: 'Личный кабинет' }).waitFor();
      assert.equal(await page.getByRole('button', { name: 'Написать в поддержку' }).count(), 0);
    });
  });

  it('tells a refused refresh as an error toast', async () => {
    await open({ boot: homeBoot() }, async (page) => {
      await app(page, () => (__fakeHost.handlers.RefreshSubscription = () => Promise.reject('Сервер подписки не ответил')));
      await openInfo(page);
      await dialog(page).getByText('Обновить', { exact: true }).click();
      await page.locator('.toast').getByText('Сервер подписки не ответил').waitFor();
      await app(page, () => (__fakeHost.handlers.RefreshSubscription = () => null));
      await dialog(page).getByText('Обновить', { exact: true }).click();
      await page.getByText('Подписка обновлена').waitFor();
      assert.ok((await toastTexts(page)).includes('Подписка обновлена'));
    });
  });
});

describe('the server details dialog', () => {
  it('shows the sections, reveals and copies the configuration, and shows a refused request\'s error', async () => {
    await open({ boot: homeBoot() }, async (page) => {
      const details = fixture('home/details');
      await app(page, (d) => (__fakeHost.handlers.ServerDetails = () => d), details);
      await rowOf(page, DE).getByRole('button', { name: 'Подробности: 🇩🇪 Германия' }).click();
      await dialog(page).locator('[data-test="details-line"]').waitFor();
      assert.equal(await sheetTitle(page), '🇩🇪 Германия');
      assert.match(await dialog(page).innerText(), /Безопасность\s+Шифрование\s+REALITY/);
      await dialog(page).getByText('Показать конфигурацию Xray').click();
      assert.equal(await dialog(page).locator('[data-test="details-config"]').innerText(), details.config);
      await dialog(page).getByText('Скопировать конфигурацию').click();
      await page.getByText('Конфигурация скопирована').waitFor();
      assert.equal(await app(page, () => __fakeHost.clipboard), details.config);
      await shot(page, 'details');
      await dialog(page).getByText('Скрыть конфигурацию Xray').click();
      assert.equal(await dialog(page).locator('[data-test="details-config"]').count(), 0);
      await dialog(page).getByLabel('Закрыть').click();

      await app(page, () => (__fakeHost.handlers.ServerDetails = () => Promise.reject('Сервер не найден — обновите подписку')));
      await rowOf(page, DE).getByRole('button', { name: 'Подробности: 🇩🇪 Германия' }).click();
      await dialog(page).locator('[data-test="details-error"]').waitFor();
      assert.equal(await dialog(page).locator('[data-test="details-error"]').innerText(), 'Сервер не найден — обновите подписку');
      assert.equal(await sheetTitle(page), 'Сервер');
    });
  });
});

describe('the confirmation', () => {
  it('clears the request before its action, so an action that asks again opens a new question', async () => {
    await open({ boot: homeBoot() }, async (page) => {
      await app(page, () => {
        const { confirm, appState } = __fakeHost.page;
        confirm({
          title: 'Первый',
          text: 'Вопрос',
          ok: 'Да',
          run: () => {
            window.seenDuringRun = appState.confirm;
            confirm({ title: 'Второй', text: 'Ещё вопрос', ok: 'Да', run: () => {} });
          },
        });
      });
      assert.equal(await app(page, () => document.activeElement.textContent.trim()), 'Отмена', 'the cancel button has the focus');
      await dialog(page).getByText('Да', { exact: true }).click();
      await page.waitForFunction(() => document.querySelector('.sheet-title')?.textContent === 'Второй');
      assert.equal(await app(page, () => window.seenDuringRun), null);
    });
  });
});

describe('every dialog', () => {
  // A press on a dialog's plain text leaves the focus on the page's body, where a key handler on
  // the dialog's own box never hears Escape.
  const clickOnText = async (page) => {
    await dialog(page).locator('.sheet-title').click();
    assert.equal(await app(page, () => document.activeElement === document.body), true, 'the focus left the dialog');
  };
  const focusInDialog = (page) => app(page, () => !!document.activeElement.closest('[role="dialog"]'));

  it('closes on Escape wherever the focus is, the front one first', async () => {
    await open({ boot: homeBoot() }, async (page) => {
      await app(page, (d) => (__fakeHost.handlers.ServerDetails = () => d), fixture('home/details'));
      const opens = [
        ['subscription', () => (__fakeHost.page.appState.subInfoUrl = 'https://panel.example/sub/8f2c')],
        ['details', () => (__fakeHost.page.appState.detailsKey = 'a1b2c3d4e5f60718')],
        ['developer', () => (__fakeHost.page.appState.devOpen = true)],
        ['add', () => __fakeHost.page.openAdd('')],
        ['confirmation', () => __fakeHost.page.confirm({ title: 'Вопрос', text: 'Текст', ok: 'Да', run: () => {} })],
        ['mode question', () => (__fakeHost.page.appState.modeAsk = 'tun')],
      ];
      for (const [name, openIt] of opens) {
        await app(page, openIt);
        await dialog(page).waitFor();
        await clickOnText(page);
        await page.keyboard.press('Tab');
        assert.equal(await focusInDialog(page), true, `Tab brings the focus back into the ${name} dialog`);
        await clickOnText(page);
        await page.keyboard.press('Escape');
        await dialog(page).waitFor({ state: 'detached' });
        assert.equal(await page.getByRole('dialog').count(), 0, `the ${name} dialog closed`);
      }

      await app(page, () => (__fakeHost.page.appState.devOpen = true));
      await dialog(page).waitFor();
      await app(page, () => __fakeHost.page.confirm({ title: 'Поверх', text: 'Текст', ok: 'Да', run: () => {} }));
      await page.getByRole('dialog', { name: 'Поверх' }).waitFor();
      await page.getByRole('dialog', { name: 'Поверх' }).locator('.sheet-title').click();
      await page.keyboard.press('Escape');
      await page.getByRole('dialog', { name: 'Поверх' }).waitFor({ state: 'detached' });
      assert.equal(await page.getByRole('dialog', { name: 'Для разработчиков' }).count(), 1, 'the dialog under it stays');
    });
  });

  it('keeps the developer dialog one size over its tabs, so the tab bar stays under the pointer', async () => {
    await open({ boot: homeBoot() }, async (page) => {
      await app(page, (b) => {
        __fakeHost.handlers.LogText = () => Array.from({ length: 80 }, (_, i) => `строка ${i}`).join('\n');
        __fakeHost.handlers.BalancerState = () => b;
        __fakeHost.handlers.ActiveConfig = () => '{\n  "outbounds": []\n}';
        __fakeHost.page.appState.devOpen = true;
      }, fixture('settings/balancer'));
      const dev = page.getByRole('dialog', { name: 'Для разработчиков' });
      await dev.getByText('строка 79').waitFor();
      const tabsAt = () => dev.locator('.tabs').evaluate((el) => el.getBoundingClientRect().top);
      const first = await tabsAt();
      await dev.getByRole('tab', { name: 'Балансировщик' }).click();
      await dev.getByText('Смены узла', { exact: false }).waitFor();
      assert.equal(await tabsAt(), first, 'Балансировщик');
      await dev.getByRole('tab', { name: 'Конфигурация' }).click();
      await dev.getByText('"outbounds"', { exact: false }).waitFor();
      assert.equal(await tabsAt(), first, 'Конфигурация');
    });
  });

  it('stays open on Escape while it cannot be closed', async () => {
    await open({ boot: homeBoot() }, async (page) => {
      await app(page, () => (__fakeHost.handlers.AddSubscription = () => new Promise(() => {})));
      await app(page, () => __fakeHost.page.openAdd('https://slow.example/s'));
      await dialog(page).getByText('Загружаем…').waitFor();
      await clickOnText(page);
      await page.keyboard.press('Escape');
      assert.equal(await sheetTitle(page), 'Добавить подписку');
      assert.equal(await app(page, () => __fakeHost.page.appState.addOpen), true);
    });
  });
});
