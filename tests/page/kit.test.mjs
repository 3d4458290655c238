// The fake host keeps the window's contract (docs/host-contract.md), so that a page that passes
// against it runs in the program's window; and the built page has the shape the window loads.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { pageSuite } from './kit/suite.mjs';

const { open, withPage } = pageSuite();

// Runs the calls in the page and answers how each settled.
function settle(page, calls) {
  return page.evaluate(async (list) => {
    const out = [];
    for (const [name, args] of list) {
      try {
        out.push({ ok: await window.twHost.invoke(name, args) });
      } catch (e) {
        out.push({ refused: e });
      }
    }
    return out;
  }, calls);
}

describe('fake host', () => {
  it('refuses unknown operations, wrong argument lists and failed handlers with texts', async () => {
    const setup = () => {
      Object.assign(window.__fakeHost.handlers, {
        ServerDetails: (key) => ({ key }),
        SelectServer: () => {
          throw new Error('Сервер не найден — обновите подписку');
        },
        Connect: () => Promise.reject('ядро упало'),
        Disconnect: () => {
          throw {};
        },
      });
    };
    await withPage({ setup }, async (page) => {
      const answers = await settle(page, [
        ['NoSuchThing', []],
        ['ServerDetails', ['k1']],
        ['ServerDetails', []],
        ['ServerDetails', ['k1', 'k2']],
        ['ServerDetails', 'k1'],
        ['SelectServer', ['k1']],
        ['Connect', []],
        ['Disconnect', []],
        ['RunningApps', []],
        ['UIReady', []],
      ]);
      assert.deepEqual(answers, [
        { refused: 'неизвестная операция: NoSuchThing' },
        { ok: { key: 'k1' } },
        { refused: 'неверные аргументы операции ServerDetails' },
        { refused: 'неверные аргументы операции ServerDetails' },
        { refused: 'неверные аргументы операции ServerDetails' },
        { refused: 'Сервер не найден — обновите подписку' },
        { refused: 'ядро упало' },
        { refused: 'внутренняя ошибка операции Disconnect' },
        { refused: 'неизвестная операция: RunningApps' },
        { ok: null },
      ]);
    });
  });

  it('delivers events in order to every callback, survives a throwing one, and unsubscribes one only', async () => {
    await withPage({}, async (page) => {
      const seen = await page.evaluate(() => {
        const got = [];
        window.twHost.on('probe', (p) => got.push(`a${p.n}`));
        window.twHost.on('probe', () => {
          throw new Error('сломался');
        });
        const off = window.twHost.on('probe', (p) => got.push(`c${p.n}`));
        window.__fakeHost.emit('probe', { n: 1 });
        off();
        off();
        window.__fakeHost.emit('probe', { n: 2 });
        window.__fakeHost.emit('nobody', { n: 3 });
        return got;
      });
      assert.deepEqual(seen, ['a1', 'c1', 'a2']);
    });
  });

  it('opens only http and https addresses and keeps a clipboard', async () => {
    await withPage({}, async (page) => {
      const result = await page.evaluate(async () => {
        const tries = [];
        for (const url of ['https://a.example/', 'HtTp://b.example/', 'ftp://c.example/', 'about:blank', 42]) {
          tries.push(await window.twHost.openURL(url).then(() => 'opened', (e) => typeof e));
        }
        await window.twHost.clipboardWrite('текст');
        return { tries, opened: window.__fakeHost.opened, clip: await window.twHost.clipboardRead() };
      });
      assert.deepEqual(result, {
        tries: ['opened', 'opened', 'string', 'string', 'string'],
        opened: ['https://a.example/', 'HtTp://b.example/'],
        clip: 'текст',
      });
    });
  });

  it('answers copies, so the page cannot change the fake\'s records', async () => {
    await withPage({}, async (page) => {
      const name = await page.evaluate(async () => {
        const boot = await window.twHost.invoke('Bootstrap', []);
        boot.appName = 'Другое';
        return window.__fakeHost.boot.appName;
      });
      assert.equal(name, 'Tarnwick Rarid');
    });
  });
});

describe('the kit', () => {
  it('fails a test whose page went outside the page server, and lets nothing of it leave', async () => {
    const { page, close } = await open({});
    const refused = page.waitForEvent('requestfailed');
    await page.evaluate(() => (window.location.href = 'http://203.0.113.9/elsewhere'));
    assert.equal((await refused).url(), 'http://203.0.113.9/elsewhere');
    await assert.rejects(close(), /the page asked for nothing outside its own origin/);
  });
});

describe('built page', () => {
  it('is one script module and one style sheet, in Russian, mounted on #app', async () => {
    await withPage({}, async (page) => {
      const shape = await page.evaluate(() => ({
        lang: document.documentElement.lang,
        title: document.title,
        scripts: [...document.querySelectorAll('script')].map((s) => s.type),
        sheets: document.querySelectorAll('link[rel="stylesheet"]').length,
        mounted: document.querySelector('#app').childElementCount > 0,
      }));
      assert.deepEqual(shape, { lang: 'ru', title: 'Tarnwick Rarid', scripts: ['module'], sheets: 1, mounted: true });
    });
  });
});
