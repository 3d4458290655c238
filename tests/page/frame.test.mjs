// The window frame against the fake host: the title bar, the themes, the backgrounds and how
// they follow the window state.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { bootWith } from './kit/fixtures.mjs';
import { backdropBuilt, callsOf, emit, shot } from './kit/browser.mjs';
import { decodePng } from './kit/png.mjs';
import { pageSuite } from './kit/suite.mjs';

const { withPage } = pageSuite();

const connected = { ...bootWith().state, conn: 'connected', activeKey: 'a1b2c3d4e5f60718' };
const rootTheme = (page) => page.evaluate(() => document.documentElement.dataset.theme);
const accent = (page) => page.evaluate(() => document.documentElement.style.getPropertyValue('--accent'));
const withTheme = (theme) => bootWith({ settings: { theme } });

// Counts the animation frames that actually run.
function countFrames() {
  window.__frames = 0;
  const request = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (fn) => request((t) => {
    window.__frames++;
    fn(t);
  });
}

// Notes, for each context a canvas asks for, whether the page showed its content by then and
// whether it had told the program it is ready; with refuse, the start-up record is refused.
function recordContexts(refuse) {
  if (refuse) window.__fakeHost.handlers.Bootstrap = () => Promise.reject('ядро не найдено');
  window.__contexts = [];
  const get = HTMLCanvasElement.prototype.getContext;
  HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
    window.__contexts.push({
      canvas: this.classList[1],
      content: document.querySelector('main.main').childElementCount > 0,
      ready: window.__fakeHost.calls.some((c) => c.name === 'UIReady'),
    });
    return get.call(this, kind, ...rest);
  };
}

// Counts the planet's WebGL pictures and the star field's.
function countDraws() {
  window.__draws = { planet: 0, stars: 0 };
  const draw = WebGLRenderingContext.prototype.drawArrays;
  WebGLRenderingContext.prototype.drawArrays = function (...args) {
    if (this.canvas.classList.contains('planet')) window.__draws.planet++;
    return draw.apply(this, args);
  };
  const clear = CanvasRenderingContext2D.prototype.clearRect;
  CanvasRenderingContext2D.prototype.clearRect = function (...args) {
    if (this.canvas.classList.contains('stars')) window.__draws.stars++;
    return clear.apply(this, args);
  };
}

const layerVisibility = (page) => page.evaluate(() =>
  ['planet', 'stars', 'pulse'].map((c) => getComputedStyle(document.querySelector(`canvas.${c}`)).visibility));

describe('title bar', () => {
  it('shows the mark and the name, its first word apart, and moves the window from its free part', async () => {
    await withPage({}, async (page) => {
      assert.equal(await page.locator('.titlebar .name').textContent(), 'Tarnwick Rarid');
      assert.equal(await page.locator('.titlebar .name .rest').textContent(), ' Rarid');
      await page.mouse.move(300, 20);
      await page.mouse.down();
      await page.mouse.up();
      await page.getByRole('button', { name: 'Свернуть' }).click();
      assert.equal(await page.evaluate(() => __fakeHost.drags), 1);
      await shot(page, 'titlebar');
    });
  });

  it('minimises and closes through the program', async () => {
    await withPage({}, async (page) => {
      await page.getByRole('button', { name: 'Свернуть' }).click();
      await page.getByRole('button', { name: 'Закрыть', exact: true }).click();
      await page.waitForFunction(() => __fakeHost.calls.some((c) => c.name === 'WindowClose'));
      assert.deepEqual(await callsOf(page, 'WindowMinimise'), [[]]);
      assert.deepEqual(await callsOf(page, 'WindowClose'), [[]]);
      assert.deepEqual(await callsOf(page, 'Quit'), []);
    });
  });

  it('switches between the settings and the home view', async () => {
    await withPage({}, async (page) => {
      await page.evaluate(() => (__fakeHost.page.appState.settingsPage = 'split'));
      await page.getByRole('button', { name: 'Настройки' }).click();
      assert.deepEqual(await page.evaluate(() => [__fakeHost.page.appState.view, __fakeHost.page.appState.settingsPage]), ['settings', 'main']);
      await page.getByRole('button', { name: 'Закрыть настройки' }).click();
      assert.equal(await page.evaluate(() => __fakeHost.page.appState.view), 'home');
    });
  });

  it('tells of a ready or a new update and opens its dialog', async () => {
    await withPage({}, async (page) => {
      await emit(page, 'update', { ...bootWith().update, status: 'available', version: '1.5.0' });
      await page.getByText('Вышла версия 1.5.0').waitFor();
      await shot(page, 'titlebar-update-available');
      await page.getByRole('button', { name: 'Обновить', exact: true }).click();
      assert.equal(await page.evaluate(() => __fakeHost.page.appState.updateOpen), true);
      await emit(page, 'update', { ...bootWith().update, status: 'ready', version: '1.5.0' });
      await page.getByText('Обновление готово').waitFor();
      await emit(page, 'update', { ...bootWith().update, status: 'idle' });
      await page.getByText('Обновление готово').waitFor({ state: 'detached' });
    });
  });

  it('offers the whitelist pop-over while the network is whitelist-only and drops it when that ends', async () => {
    await withPage({}, async (page) => {
      const button = page.getByRole('button', { name: 'Работа в режиме белых списков' });
      assert.equal(await button.count(), 0);
      await emit(page, 'netmode', 'whitelist');
      await button.click();
      const popover = page.getByRole('dialog', { name: 'Работа в режиме белых списков' });
      await popover.getByText('В такой сети работают серверы с пометкой «работает в этой сети».').waitFor();
      await shot(page, 'whitelist');
      await popover.getByRole('button', { name: 'Подключить подходящий сервер' }).click();
      await popover.waitFor({ state: 'detached' });
      assert.deepEqual(await callsOf(page, 'ConnectBest'), [[]]);

      await emit(page, 'state', { ...connected, activeKey: '0f1e2d3c4b5a6978' });
      await button.click();
      await popover.getByText('VPN работает и в этой сети. Скорость может быть ниже обычной.').waitFor();
      await emit(page, 'netmode', '');
      await popover.waitFor({ state: 'detached' });
      assert.equal(await button.count(), 0);
    });
  });

  it('closes the whitelist pop-over with the button that opened it', async () => {
    await withPage({ boot: bootWith({ netMode: 'whitelist' }) }, async (page) => {
      const button = page.getByRole('button', { name: 'Работа в режиме белых списков' });
      const popover = page.getByRole('dialog', { name: 'Работа в режиме белых списков' });
      await button.click();
      await popover.waitFor();
      await button.click();
      assert.equal(await button.getAttribute('aria-expanded'), 'false');
      assert.equal(await popover.count(), 0);
    });
  });

  it('says VPN may not connect when no server is made for such networks', async () => {
    const boot = bootWith({ netMode: 'whitelist' });
    boot.subs[0].servers = boot.subs[0].servers.map((s) => ({ ...s, xdns: false }));
    await withPage({ boot, viewport: { width: 1000, height: 700 } }, async (page) => {
      await page.getByRole('button', { name: 'Белые списки' }).click();
      await page.getByText('VPN в такой сети может не подключиться. Если есть Wi‑Fi, подключитесь к нему.').waitFor();
      await page.keyboard.press('Escape');
      await page.getByRole('dialog', { name: 'Работа в режиме белых списков' }).waitFor({ state: 'detached' });
    });
  });
});

describe('the product name', () => {
  it('is written in a group title as the title bar writes it', async () => {
    const boot = bootWith();
    boot.subs[0].title = 'Tarnwick Rarid Премиум';
    await withPage({ boot }, async (page) => {
      const style = (selector) => page.locator(selector).first().evaluate((el) => {
        const s = getComputedStyle(el);
        return { weight: s.fontWeight, color: s.color };
      });
      const [bar, barRest, title, titleRest] = await Promise.all(
        ['.titlebar .name', '.titlebar .rest', '[data-test="group-head"] .title', '[data-test="group-head"] .title em'].map(style),
      );
      assert.equal(title.weight, bar.weight, 'the first word');
      assert.deepEqual(titleRest, barRest, 'the rest');
    });
  });
});

describe('themes', () => {
  it('shows blue for a stored theme it does not know and marks it current', async () => {
    await withPage({ boot: withTheme('sunset') }, async (page) => {
      assert.equal(await rootTheme(page), 'blue');
      assert.equal(await accent(page), '#92b7ff');
      await page.getByRole('button', { name: 'Цвет оформления' }).click();
      const checked = page.getByRole('menuitemradio', { checked: true });
      assert.equal(await checked.count(), 1);
      assert.match(await checked.textContent(), /Синий\s*обычный/);
      await shot(page, 'theme-menu');
    });
  });

  it('applies a chosen theme at once and stores it', async () => {
    await withPage({}, async (page) => {
      await page.getByRole('button', { name: 'Цвет оформления' }).click();
      await page.getByRole('menuitemradio', { name: 'Бирюзовый' }).click();
      assert.equal(await rootTheme(page), 'teal');
      assert.equal(await accent(page), '#7fd3d6');
      await page.waitForFunction(() => __fakeHost.calls.some((c) => c.name === 'SetSetting'));
      assert.deepEqual(await callsOf(page, 'SetSetting'), [['theme', 'teal']]);
      await shot(page, 'theme-teal');
    });
  });

  it('keeps the new colours when the choice is not stored, shows the toast, and follows the next settings', async () => {
    const refuse = () => {
      window.__fakeHost.handlers.SetSetting = () => Promise.reject('диск полон');
    };
    await withPage({ setup: refuse }, async (page) => {
      await page.getByRole('button', { name: 'Цвет оформления' }).click();
      await page.getByRole('menuitemradio', { name: 'Розовый' }).click();
      await page.locator('.toast.error', { hasText: 'Цвет не сохранился, выберите ещё раз' }).waitFor();
      assert.equal(await rootTheme(page), 'rose');
      await emit(page, 'settings', bootWith().settings);
      assert.equal(await rootTheme(page), 'blue');
    });
  });

  it('turns the planet\'s colours with the theme', async () => {
    await withPage({ clock: true }, async (page) => {
      await page.clock.runFor(100);
      await backdropBuilt(page);
      // The mean colour of the lit rim in the middle of the window, once the drawing loop has
      // come round: it paints the new colours at its next frame, up to 166 ms away.
      const rim = async () => {
        await page.clock.runFor(500);
        const png = decodePng(await page.screenshot({ clip: { x: 560, y: 430, width: 80, height: 40 } }));
        const sum = [0, 0, 0];
        for (let y = 0; y < png.height; y++) {
          for (let x = 0; x < png.width; x++) png.pixel(x, y).forEach((v, i) => (sum[i] += v));
        }
        return sum.map((v) => v / (png.width * png.height));
      };
      const seen = {};
      for (const theme of ['', 'teal', 'rose', 'graphite']) {
        await emit(page, 'settings', { ...bootWith().settings, theme });
        seen[theme || 'blue'] = await rim();
      }
      const [r, g, b] = seen.blue;
      assert.ok(b > g && g > r, `blue ${seen.blue}`);
      assert.ok(seen.teal[1] > seen.teal[0] * 1.5 && seen.teal[1] > seen.blue[1], `teal ${seen.teal}`);
      assert.ok(seen.rose[0] > seen.rose[1], `rose ${seen.rose}`);
      const spread = (c) => Math.max(...c) - Math.min(...c);
      assert.ok(spread(seen.graphite) < spread(seen.blue) / 3, `graphite ${seen.graphite}`);
    });
  });

  it('moves through the menu with the keys and gives the focus back on Escape', async () => {
    await withPage({ boot: withTheme('olive') }, async (page) => {
      const button = page.getByRole('button', { name: 'Цвет оформления' });
      await button.click();
      const focused = () => page.evaluate(() => document.activeElement.textContent.trim());
      assert.equal(await focused(), 'Оливковый');
      await page.keyboard.press('ArrowDown');
      assert.match(await focused(), /^Синий/);
      await page.keyboard.press('ArrowUp');
      assert.equal(await focused(), 'Оливковый');
      await page.keyboard.press('Home');
      assert.match(await focused(), /^Синий/);
      await page.keyboard.press('End');
      assert.equal(await focused(), 'Оливковый');
      await page.keyboard.press('Escape');
      await page.getByRole('menu').waitFor({ state: 'detached' });
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Цвет оформления');
      await button.click();
      await page.mouse.click(600, 500);
      await page.getByRole('menu').waitFor({ state: 'detached' });
    });
  });
});

describe('backgrounds', () => {
  const planetArea = { x: 0, y: 300, width: 1200, height: 460 };

  it('makes its canvases only after the frame that shows the content, for a failed start too', async () => {
    const cases = [
      { name: 'started', options: { setup: recordContexts, setupArg: false }, said: true },
      { name: 'failed', options: { setup: recordContexts, setupArg: true, failsToStart: true }, said: false },
    ];
    for (const c of cases) {
      await withPage({ clock: true, ...c.options }, async (page) => {
        await page.locator(c.said ? '.titlebar' : '.fatal').waitFor();
        assert.deepEqual(await page.evaluate(() => window.__contexts), [], c.name);
        assert.deepEqual(await layerVisibility(page), ['hidden', 'hidden', 'hidden'], c.name);
        await page.clock.runFor(100);
        await backdropBuilt(page);
        const made = await page.evaluate(() => window.__contexts);
        assert.deepEqual(made.map((m) => m.canvas).sort(), ['planet', 'pulse', 'stars'], c.name);
        assert.ok(made.every((m) => m.content && m.ready === c.said), `${c.name}: ${JSON.stringify(made)}`);
        assert.deepEqual(await layerVisibility(page), ['visible', 'visible', 'hidden'], c.name);
      });
    }
  });

  it('draws the state and the theme that came before it was built as if it had started with them', async () => {
    const warned = { ...connected, conn: 'reconnecting' };
    const picture = async (boot, early) => {
      let png;
      await withPage({ clock: true, boot }, async (page) => {
        if (early) {
          await emit(page, 'settings', withTheme('rose').settings);
          await emit(page, 'state', warned);
        }
        await page.clock.runFor(100);
        await backdropBuilt(page);
        await page.clock.runFor(3000);
        png = await page.screenshot({ clip: planetArea });
      });
      return png;
    };
    const early = await picture(bootWith(), true);
    const started = await picture(bootWith({ settings: withTheme('rose').settings, state: warned }), false);
    const plain = await picture(bootWith(), false);
    assert.ok(early.equals(started), 'the early changes were drawn');
    assert.ok(!early.equals(plain), 'the changes show');
  });

  it('freezes the clouds and runs no pulse with reduced motion', async () => {
    await withPage({ clock: true, reducedMotion: 'reduce' }, async (page) => {
      await page.clock.runFor(10000);
      await backdropBuilt(page);
      const before = await page.screenshot({ clip: planetArea });
      await page.clock.runFor(10000);
      const later = await page.screenshot({ clip: planetArea });
      assert.ok(before.equals(later), 'the clouds stood still');
      await emit(page, 'state', connected);
      await page.clock.runFor(500);
      assert.equal(await page.locator('canvas.pulse.on').count(), 0);
      await shot(page, 'reduced-motion-connected');
    });
  });

  it('keeps still backgrounds still, without drawing them again, on software graphics as with reduced motion', async () => {
    const cases = [
      { name: 'software renderer', options: { renderer: null }, screen: 'software-rendering-connected' },
      // WebKit names a hardware renderer whatever draws: only the window knows.
      { name: 'host on software graphics', options: { softwareGl: true } },
      { name: 'reduced motion', options: { reducedMotion: 'reduce' } },
    ];
    const draws = (page) => page.evaluate(() => ({ ...window.__draws }));
    for (const c of cases) {
      await withPage({ clock: true, setup: countDraws, ...c.options }, async (page) => {
        await page.clock.runFor(100);
        await backdropBuilt(page);
        await page.clock.runFor(10000);
        const [width, height, boxWidth, boxHeight] = await page.evaluate(() => {
          const planet = document.querySelector('canvas.planet');
          return [planet.width, planet.height, planet.clientWidth, planet.clientHeight];
        });
        assert.deepEqual([width, height], [Math.round(boxWidth * 0.6), Math.round(boxHeight * 0.6)], c.name);
        const still = await draws(page);
        const before = await page.screenshot({ clip: planetArea });
        await page.clock.runFor(20000);
        assert.deepEqual(await draws(page), still, `${c.name}: a still picture is not drawn again`);
        assert.ok(before.equals(await page.screenshot({ clip: planetArea })), `${c.name}: the clouds stood still`);

        await emit(page, 'state', connected);
        await page.clock.runFor(100);
        assert.equal(await page.locator('canvas.pulse.on').count(), 0, c.name);
        await page.clock.runFor(10000);
        const lit = await draws(page);
        assert.ok(lit.planet > still.planet && lit.stars > still.stars, `${c.name}: the backgrounds answered the connection`);
        await page.clock.runFor(20000);
        assert.deepEqual(await draws(page), lit, `${c.name}: connected, no star drifts or twinkles`);
        if (c.screen) await shot(page, c.screen);
      });
    }
  });

  it('drifts the clouds and pulses on connecting when motion is allowed', async () => {
    await withPage({ clock: true, softwareGl: false }, async (page) => {
      await page.clock.runFor(10000);
      await backdropBuilt(page);
      const before = await page.screenshot({ clip: planetArea });
      await page.clock.runFor(10000);
      const later = await page.screenshot({ clip: planetArea });
      assert.ok(!before.equals(later), 'the clouds moved');
      await emit(page, 'state', connected);
      await page.clock.runFor(100);
      assert.equal(await page.locator('canvas.pulse.on').count(), 1);
      await page.clock.runFor(300);
      await shot(page, 'connect-pulse');
      await page.clock.runFor(4000);
      assert.equal(await page.locator('canvas.pulse.on').count(), 0);
      await shot(page, 'connected');
    });
  });

  it('runs no animation frame while the window is hidden, and starts again when it is shown', async () => {
    await withPage({ clock: true, setup: countFrames }, async (page) => {
      await page.clock.runFor(2000);
      await backdropBuilt(page);
      assert.ok((await page.evaluate(() => window.__frames)) > 0);
      await emit(page, 'window', 'hidden');
      await page.clock.runFor(1000);
      const hiddenAt = await page.evaluate(() => window.__frames);
      await emit(page, 'state', connected);
      await emit(page, 'state', { ...connected, conn: 'reconnecting' });
      await emit(page, 'subs', []);
      await page.evaluate(() => (__fakeHost.page.appState.view = 'settings'));
      await emit(page, 'settings', withTheme('rose').settings);
      await page.clock.runFor(20000);
      assert.equal(await page.evaluate(() => window.__frames), hiddenAt);
      await emit(page, 'window', 'active');
      await page.clock.runFor(1000);
      assert.ok((await page.evaluate(() => window.__frames)) > hiddenAt);
    });
  });

  it('tells the program when the planet\'s drawing was lost and when it came back', async () => {
    await withPage({}, async (page) => {
      await backdropBuilt(page);
      await page.evaluate(() => {
        window.__loser = document.querySelector('canvas.planet').getContext('webgl').getExtension('WEBGL_lose_context');
        window.__loser.loseContext();
      });
      await page.waitForFunction(() => __fakeHost.calls.some((c) => c.name === 'UILog'));
      await page.locator('canvas.planet').waitFor({ state: 'hidden' });
      await page.evaluate(() => window.__loser.restoreContext());
      await page.waitForFunction(() => __fakeHost.calls.filter((c) => c.name === 'UILog').length === 2);
      assert.deepEqual(await callsOf(page, 'UILog'), [['видеокарта сбросила рисование планеты'], ['планета снова рисуется']]);
      await page.locator('canvas.planet').waitFor({ state: 'visible' });
    });
  });

  it('loads the round flags from the page\'s own folder', async () => {
    await withPage({}, async (page) => {
      const statuses = await page.evaluate(async () => Promise.all(
        ['flags/de.webp', 'flags/nl.webp', 'flags/zz.webp'].map(async (p) => (await fetch(p)).status),
      ));
      assert.deepEqual(statuses, [200, 200, 404]);
    });
  });
});
