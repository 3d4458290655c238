// The site-rules pane against the fake host: the working copy and "Применить", site duplicates by
// tag, own sets and their live check, the carousel, the destination list and the icon library.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { bootWith, fixture } from './kit/fixtures.mjs';
import { callsOf, shot } from './kit/browser.mjs';
import { pageSuite } from './kit/suite.mjs';

const { withPage } = pageSuite();

const view = fixture('routes/view');
const stored = fixture('routes/routes');

// The program's side of the pane, kept small: sites reduce to their bare host as the program's
// check does, sets count their entries, and a rule has `dests` destinations.
function routesHost({ view, dests }) {
  const fake = window.__fakeHost;
  fake.handlers.RoutesInfo = () => view;
  fake.handlers.SyncRoutePacks = () => view;
  fake.handlers.SetRoutes = (config) => {
    fake.boot.settings = { ...fake.boot.settings, routes: config };
    return fake.boot.settings;
  };
  fake.handlers.CheckRouteSite = (text) => {
    const host = text.trim().toLowerCase().replace(/^[a-z]+:\/\//, '').replace(/^www\./, '').replace(/[/?#].*$/, '');
    return host ? { addr: host, error: '' } : { addr: '', error: 'Не похоже на адрес сайта' };
  };
  fake.handlers.CheckRouteSet = (set) => {
    const text = set.asJson ? set.json : set.lines;
    const count = text.split('\n').filter((l) => l.trim() && !l.trim().startsWith('#')).length;
    return { count, error: '', line: 0 };
  };
  fake.handlers.RouteDests = (tag, offset, limit) => {
    const items = [];
    for (let i = offset; i < Math.min(dests, offset + limit); i++) items.push({ host: `host${i}.example`, n: dests - i });
    return { total: dests, items: items.length ? items : null };
  };
}

function options(extra = {}) {
  const { routes = stored, packs = view.packs, dests = 0, ...rest } = extra;
  return {
    boot: bootWith({ settings: { routes } }),
    setup: routesHost,
    setupArg: { view: { ...view, packs }, dests },
    ...rest,
  };
}

async function openPane(page) {
  await page.evaluate(() => {
    const a = window.__fakeHost.page.appState;
    a.view = 'settings';
    a.settingsPage = 'routes';
  });
  await page.locator('.routes-title', { hasText: 'Правила для сайтов' }).waitFor();
  await page.locator('.car-item').first().waitFor();
}

const applyBar = (page) => page.locator('.routes-apply');
const siteAddrs = (page) => page.locator('.rm-addr').allTextContents();

describe('sites', () => {
  it('finds a site again in another case or inside a web address, and adds a new one first', async () => {
    await withPage(options(), async (page) => {
      await openPane(page);
      // The stored site's hits arrive under the tag the program computes.
      assert.equal(await page.locator('.rm-site', { hasText: 'example.com' }).locator('.rm-link').textContent(), 'сработало 21 раз');
      const field = page.getByLabel('Адрес сайта');
      for (const text of ['EXAMPLE.com', '  https://www.Example.COM/path?q=1 ', 'ПРИМЕР.РФ']) {
        await field.fill(text);
        await page.getByRole('button', { name: 'Добавить' }).click();
        await page.locator('.rm-message', { hasText: 'Этот адрес уже есть в списке' }).waitFor();
        await field.fill(text);
        assert.equal(await page.locator('.rm-message').count(), 0, 'typing clears the message');
      }
      assert.equal(await applyBar(page).count(), 0);
      await field.fill('Second.example');
      await page.getByRole('button', { name: 'Что делать с сайтом: Без VPN' }).click();
      await page.getByRole('menuitemradio', { name: 'Через VPN' }).click();
      await page.getByRole('button', { name: 'Добавить' }).click();
      await page.locator('.rm-new').waitFor();
      assert.deepEqual(await siteAddrs(page), ['second.example', 'example.com', 'пример.рф']);
      assert.equal(await field.inputValue(), '');
      await applyBar(page).waitFor();
      await shot(page, 'routes-main-added');
    });
  });

  it('refuses a site longer than the program keeps, where it is typed', async () => {
    await withPage(options(), async (page) => {
      await openPane(page);
      const field = page.getByLabel('Адрес сайта');
      // 126 Cyrillic letters and ".рф" are 257 bytes once written out.
      await field.fill(`${'ж'.repeat(126)}.рф`);
      await page.getByRole('button', { name: 'Добавить' }).click();
      await page.locator('.rm-message', { hasText: 'Адрес слишком длинный — такой сайт не сохранится' }).waitFor();
      assert.deepEqual(await siteAddrs(page), ['example.com', 'пример.рф']);
      await field.fill(`${'a'.repeat(252)}.ru`);
      await page.getByRole('button', { name: 'Добавить' }).click();
      await page.locator('.rm-new').waitFor();
      assert.equal((await siteAddrs(page))[0].length, 255, 'a site of exactly 255 bytes is taken');
    });
  });

  it('opens the last site\'s action menu above its button when there is no room below', async () => {
    const sites = Array.from({ length: 24 }, (_, i) => ({ addr: `site${i}.example`, act: 'direct' }));
    await withPage(options({ routes: { ...stored, sites } }), async (page) => {
      await openPane(page);
      await page.evaluate(() => {
        const pane = document.querySelector('.routes-body');
        pane.scrollTop = pane.scrollHeight;
      });
      await page.getByRole('button', { name: 'site23.example: Без VPN' }).click();
      const menu = page.getByRole('menu');
      await menu.waitFor();
      const { bottom, limit } = await menu.evaluate((el) => ({
        bottom: el.getBoundingClientRect().bottom,
        limit: Math.min(window.innerHeight, document.querySelector('.routes-body').getBoundingClientRect().bottom),
      }));
      assert.ok(bottom <= limit, `the menu ends at ${bottom}, within ${limit}`);
      await menu.getByRole('menuitemradio', { name: 'Через VPN' }).click();
      await page.getByRole('button', { name: 'site23.example: Через VPN' }).waitFor();
    });
  });

  it('moves the focus after a removal to the next remove button, then the previous, then the field', async () => {
    await withPage(options(), async (page) => {
      await openPane(page);
      await page.getByRole('button', { name: 'Убрать example.com' }).click();
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Убрать пример.рф');
      await page.getByRole('button', { name: 'Убрать пример.рф' }).click();
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Адрес сайта');
      await page.getByText('Своих сайтов нет.').waitFor();
    });
  });
});

describe('working copy', () => {
  it('a pack switched on and off again is no longer pending and the apply bar goes', async () => {
    await withPage(options(), async (page) => {
      await openPane(page);
      const ads = page.locator('.car-item[data-tag="tw:p:ads"]');
      await ads.click();
      await ads.locator('.car-small', { hasText: 'после применения' }).waitFor();
      await applyBar(page).waitFor();
      assert.match(await applyBar(page).textContent(), /начнут работать при подключении/);
      await ads.click();
      await ads.locator('.car-small', { hasText: 'выключен' }).waitFor();
      assert.equal(await applyBar(page).count(), 0);
    });
  });

  it('"Применить" sends exactly the edited choice and shows the stored answer; the copy outlives the pane', async () => {
    await withPage(options(), async (page) => {
      await openPane(page);
      await page.locator('.car-item[data-tag="tw:p:lan"]').click();
      await page.getByRole('button', { name: 'пример.рф: Через VPN' }).click();
      await page.getByRole('menuitemradio', { name: 'Не открывать' }).click();
      // Leaving the page and coming back keeps the edits.
      await page.evaluate(() => (window.__fakeHost.page.appState.settingsPage = 'main'));
      await page.locator('.routes').waitFor({ state: 'detached' });
      await openPane(page);
      await applyBar(page).waitFor();
      // The program stores its normal form; the page shows that, not what it sent.
      await page.evaluate(() => {
        const store = window.__fakeHost.handlers.SetRoutes;
        window.__fakeHost.handlers.SetRoutes = (config) => store({ ...config, sites: config.sites.slice(0, 1) });
      });
      await page.getByRole('button', { name: 'Применить' }).click();
      await applyBar(page).waitFor({ state: 'detached' });
      const expected = { ...stored, packs: ['ru', 'lan'], sites: [stored.sites[0], { addr: 'пример.рф', act: 'block' }] };
      assert.deepEqual(await callsOf(page, 'SetRoutes'), [[expected]]);
      assert.deepEqual(await siteAddrs(page), ['example.com']);
    });
  });

  it('"Вернуть как было" gives back the stored choice', async () => {
    await withPage(options(), async (page) => {
      await openPane(page);
      await page.getByRole('button', { name: 'Убрать example.com' }).click();
      await page.getByRole('button', { name: 'Вернуть как было' }).click();
      await applyBar(page).waitFor({ state: 'detached' });
      assert.deepEqual(await siteAddrs(page), ['example.com', 'пример.рф']);
      assert.equal((await callsOf(page, 'SetRoutes')).length, 0);
    });
  });
});

const allScreen = async (page) => {
  await page.getByRole('button', { name: /^Все наборы · / }).click();
  await page.locator('.routes-title', { hasText: 'Все наборы' }).waitFor();
};

describe('own sets', () => {
  it('a set named only with spaces saves as "Свой набор"; an unchanged set saves no change', async () => {
    await withPage(options({ clock: true }), async (page) => {
      await page.clock.runFor(100);
      await openPane(page);
      await allScreen(page);
      await page.locator('.ra-entry[data-tag="tw:u:k3m9x2qa"]').getByRole('button', { name: 'Изменить' }).click();
      await page.locator('.routes-title', { hasText: 'Свой набор' }).waitFor();
      await page.clock.runFor(600);
      await page.locator('.se-status', { hasText: '2 записи, ошибок нет' }).waitFor();
      await page.getByRole('button', { name: 'Сохранить' }).click();
      await page.locator('.routes-title', { hasText: 'Все наборы' }).waitFor();
      assert.equal(await applyBar(page).count(), 0);
      assert.equal(await page.getByRole('button', { name: 'Создать набор' }).count(), 1);

      await page.getByRole('button', { name: 'Создать набор' }).click();
      await page.locator('.routes-title', { hasText: 'Новый набор' }).waitFor();
      assert.equal(await page.getByRole('button', { name: 'Сохранить' }).isDisabled(), true, 'empty rules cannot be saved');
      await page.getByLabel('Название').fill('   ');
      await page.getByLabel('Правила', { exact: true }).fill('one.example\ntwo.example');
      await page.clock.runFor(600);
      await page.locator('.se-status', { hasText: '2 записи, ошибок нет' }).waitFor();
      await page.getByRole('button', { name: 'Сохранить' }).click();
      await page.locator('.routes-title', { hasText: 'Все наборы' }).waitFor();
      const added = page.locator('.ra-entry').last();
      assert.equal(await added.locator('.ra-name').textContent(), 'Свой набор');
      assert.equal(await added.locator('.ra-pending').textContent(), 'после применения');
      const id = (await added.getAttribute('data-tag')).slice('tw:u:'.length);
      assert.match(id, /^[a-z0-9]{8}$/);
    });
  });

  it('a set made from a pack whose name leaves no room for " (свой)" cannot be saved until it is shortened', async () => {
    const long = view.packs.map((p, i) => (i === 0 ? { ...p, name: 'Российские сайты, банки и госуслуги целиком' } : p));
    await withPage(options({ clock: true, packs: long }), async (page) => {
      await page.clock.runFor(100);
      await openPane(page);
      await allScreen(page);
      await page.locator('.ra-entry[data-tag="tw:p:ru"]').getByRole('button', { name: 'Состав' }).click();
      await page.getByRole('button', { name: 'Сделать свой на его основе' }).click();
      await page.locator('.routes-title', { hasText: 'Новый набор' }).waitFor();
      await page.clock.runFor(600);
      await page.locator('.se-status', { hasText: 'ошибок нет' }).waitFor();
      assert.equal(await page.getByLabel('Название').inputValue(), 'Российские сайты, банки и госуслуги целиком (свой)');
      await page.locator('.se-error', { hasText: 'Название длиннее 40 знаков — сократите его' }).waitFor();
      assert.equal(await page.getByRole('button', { name: 'Сохранить' }).isDisabled(), true);
      await page.getByLabel('Название').fill('Российские сайты (свой)');
      assert.equal(await page.locator('.se-error').count(), 0);
      await page.getByRole('button', { name: 'Сохранить' }).click();
      await page.locator('.routes-title', { hasText: 'Все наборы' }).waitFor();
      assert.equal(await page.locator('.ra-entry').last().locator('.ra-name').textContent(), 'Российские сайты (свой)');
    });
  });

  it('a check answer that arrives after a newer edit is ignored', async () => {
    await withPage(options({ clock: true }), async (page) => {
      await page.clock.runFor(100);
      await openPane(page);
      await allScreen(page);
      await page.getByRole('button', { name: 'Создать набор' }).click();
      await page.evaluate(() => {
        window.__held = [];
        window.__fakeHost.handlers.CheckRouteSet = () => new Promise((resolve) => window.__held.push(resolve));
      });
      const rules = page.getByLabel('Правила', { exact: true });
      await rules.fill('bad entry');
      await page.clock.runFor(600);
      await rules.fill('one.example\ntwo.example');
      await page.clock.runFor(600);
      assert.equal((await callsOf(page, 'CheckRouteSet')).length, 2);
      await page.evaluate(() => window.__held[1]({ count: 2, error: '', line: 0 }));
      await page.locator('.se-status', { hasText: '2 записи, ошибок нет' }).waitFor();
      await page.evaluate(() => window.__held[0]({ count: 0, error: 'Строка 1: не похоже на адрес', line: 1 }));
      // The late answer is handled in the same task that delivers it; the clock moves on past it.
      await page.clock.runFor(50);
      assert.equal(await page.locator('.se-status').textContent(), '2 записи, ошибок нет');
      assert.equal(await page.getByRole('button', { name: 'Сохранить' }).isDisabled(), false);
    });
  });
});

describe('carousel', () => {
  it('with one item shows no arrows and ignores the wheel; with more the wheel moves it', async () => {
    await withPage(options({ packs: view.packs.slice(0, 1), routes: { packs: [], sites: [], sets: [] } }), async (page) => {
      await openPane(page);
      assert.equal(await page.locator('.car-item').count(), 1);
      assert.equal(await page.getByRole('button', { name: /Прокрутить наборы/ }).count(), 0);
      const before = await page.locator('.car-item').getAttribute('style');
      await page.locator('.carousel').hover();
      await page.mouse.wheel(0, 200);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      assert.equal(await page.locator('.car-item').getAttribute('style'), before);
    });
    await withPage(options(), async (page) => {
      await openPane(page);
      // Four items fit in the ring's width, so it starts on the middle one, (4 - 1) / 2 rounded down.
      await page.waitForFunction(() => /translate\(0px, 0px\)/.test(document.querySelector('.car-item[data-tag="tw:p:lan"]')?.getAttribute('style')));
      const first = page.locator('.car-item[data-tag="tw:p:ru"]');
      const before = await first.getAttribute('style');
      await page.locator('.carousel').hover();
      await page.mouse.wheel(0, 200);
      await page.waitForFunction((s) => document.querySelector('.car-item[data-tag="tw:p:ru"]')?.getAttribute('style') !== s, before);
    });
  });
});

describe('destination list', () => {
  // Scrolls the pane the list scrolls in so the end marker stands the given distance below the
  // pane's visible end, out of sight but within the distance the next page loads from.
  const bringMarkerNear = (page, px) => page.evaluate((gap) => {
    const marker = document.querySelector('.rh-more');
    const pane = document.querySelector('.routes-body');
    pane.scrollTop += marker.getBoundingClientRect().top - pane.getBoundingClientRect().bottom - gap;
    const below = marker.getBoundingClientRect().top - pane.getBoundingClientRect().bottom;
    if (below <= 0) throw new Error(`the marker is in sight (${below} px)`);
  }, px);

  it('a rule with 450 destinations loads 200, 200, then 50 as the list scrolls', async () => {
    await withPage(options({ dests: 450 }), async (page) => {
      await openPane(page);
      await page.locator('.rm-site', { hasText: 'example.com' }).locator('.rm-link').click();
      await page.locator('.routes-title', { hasText: 'example.com' }).waitFor();
      await page.locator('.rh-dest').nth(199).waitFor();
      assert.equal((await callsOf(page, 'RouteDests')).length, 1, 'the end marker is far below: no second page yet');
      for (const shown of [400, 450]) {
        await bringMarkerNear(page, 300);
        await page.locator('.rh-dest').nth(shown - 1).waitFor();
      }
      assert.deepEqual(await callsOf(page, 'RouteDests'), [
        ['tw:s:431ceb26', 0, 200],
        ['tw:s:431ceb26', 200, 200],
        ['tw:s:431ceb26', 400, 200],
      ]);
      assert.equal(await page.locator('.rh-more').isVisible(), false);
      assert.match(await page.locator('.rh-head').textContent(), /450 адресов/);
      await page.getByRole('button', { name: 'Правила для сайтов' }).click();
      await page.locator('.rm-add').waitFor();
    });
  });
});

describe('icon library', () => {
  it('is fetched only once the editor opens, and answers a one-letter search by the next frame', async () => {
    const library = JSON.parse(readFileSync(join(process.env.TW_PAGE_DIR, 'icons/library.json'), 'utf8'));
    const expected = Object.keys(library.l).filter((n) => n.includes('a') || library.t[n].includes('a')).length;
    await withPage(options(), async (page) => {
      const asked = [];
      page.on('request', (r) => asked.push(new URL(r.url()).pathname));
      await openPane(page);
      await allScreen(page);
      assert.equal(asked.filter((p) => p.endsWith('/icons/library.json')).length, 0);
      await page.getByRole('button', { name: 'Создать набор' }).click();
      await page.getByRole('button', { name: 'Больше значков' }).click();
      await page.locator('.il-head', { hasText: /^Значки · / }).waitFor();
      assert.equal(asked.filter((p) => p.endsWith('/icons/library.json')).length, 1);
      // The head counts every icon before the search, so only the search's own count shows it done.
      const answer = `Значки · ${expected}`;
      assert.notEqual(await page.locator('.il-head', { hasText: /^Значки · / }).textContent(), answer);
      const frames = await page.evaluate(async (wanted) => {
        const search = document.querySelector('.il-search');
        search.value = 'a';
        search.dispatchEvent(new Event('input'));
        let frames = 0;
        const shown = () => [...document.querySelectorAll('.il-head')].some((h) => h.textContent === wanted);
        while (!shown() && frames < 10) {
          await new Promise((r) => requestAnimationFrame(r));
          frames++;
        }
        return frames;
      }, answer);
      assert.ok(frames <= 1, `the search took ${frames} frames`);
      await page.locator('.il-search').fill('youtube');
      await page.getByRole('button', { name: 'YouTube', exact: true }).click();
      await page.locator('.il-search').waitFor({ state: 'detached' });
      assert.equal(await page.locator('.se-icon.on').getAttribute('aria-label'), 'YouTube');
      await shot(page, 'routes-editor-brand');
    });
  });
});
