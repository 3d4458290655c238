// The page test kit: Debian's Chromium driven by playwright-core against the built page on a
// loopback server, with the fake host put in before the page's own scripts. Any request that
// leaves the server's origin is refused and fails the test that made it.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { installFakeHost } from './fakehost.js';
import { bootWith, fixture } from './fixtures.mjs';
import { serveFolder } from './server.mjs';

const require = createRequire(new URL('../../../frontend/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic',
  '--use-angle=swiftshader', '--enable-unsafe-swiftshader',
  // Nothing but the page server is reachable: every other address goes to a proxy that is not
  // there, and the test that asked fails on the request it made (openPage).
  '--proxy-server=127.0.0.1:9', '--proxy-bypass-list=127.0.0.1',
];

const HARDWARE_RENDERER = 'Mesa Intel(R) UHD Graphics 620 (KBL GT2)';

// Runs in the page: every WebGL context names the given renderer as its unmasked one.
function nameRenderer(name) {
  const UNMASKED_RENDERER = 0x9246;
  for (const kind of [window.WebGLRenderingContext, window.WebGL2RenderingContext]) {
    const get = kind.prototype.getParameter;
    kind.prototype.getParameter = function (which) {
      return which === UNMASKED_RENDERER ? name : get.call(this, which);
    };
  }
}

const artefacts = process.env.TW_PAGE_ARTEFACTS || join(process.cwd(), 'page-screens');

export async function startKit() {
  const folder = process.env.TW_PAGE_DIR;
  assert.ok(folder, 'TW_PAGE_DIR names the built page');
  mkdirSync(artefacts, { recursive: true });
  const server = await serveFolder(folder);
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_FLAGS });
  return {
    origin: server.origin,
    open: (options) => openPage(browser, server.origin, options),
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

// options: boot (the start-up record, the fixture's by default), setup (a function run in the
// page after the fake host is in, with setupArg), clock (install Playwright's clock first,
// paused),
// reducedMotion, viewport, renderer (the graphics card the page's WebGL names: a hardware one
// unless told; null leaves the browser's own, SwiftShader, drawing on the processor),
// softwareGl (what the host says of its graphics: false unless told).
async function openPage(browser, origin, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport ?? { width: 1200, height: 760 },
    reducedMotion: options.reducedMotion ?? 'no-preference',
  });
  // Requests are watched, not intercepted: routing each one through this process cost a page
  // load a sixth of its processor time.
  const offsite = [];
  context.on('request', (request) => {
    const url = request.url();
    if (!url.startsWith(`${origin}/`) && !/^(data|blob):/.test(url)) offsite.push(url);
  });
  // A loaded two-core machine may take its time; every wait is on a condition, never on a clock.
  context.setDefaultTimeout(90000);
  context.setDefaultNavigationTimeout(90000);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => {
    if (m.type() === 'error' && /Content Security Policy/.test(m.text())) errors.push(m.text());
  });
  // A clock that moves only when the test runs it on. Installed, it runs with real time until
  // it is paused, and a pause cannot go back: installed an hour early, however long a loaded
  // machine takes between the two calls, the page still starts paused at the same moment.
  if (options.clock) {
    const paused = new Date('2026-12-01T10:00:01Z').getTime();
    await page.clock.install({ time: paused - 3600 * 1000 });
    await page.clock.pauseAt(paused);
  }
  const renderer = options.renderer === undefined ? HARDWARE_RENDERER : options.renderer;
  if (renderer !== null) await page.addInitScript(nameRenderer, renderer);
  await page.addInitScript(installFakeHost, {
    boot: options.boot ?? bootWith(),
    operations: fixture('operations'),
    softwareGl: options.softwareGl,
  });
  if (options.setup) await page.addInitScript(options.setup, options.setupArg);
  await page.goto(`${origin}/index.html`);
  return {
    page,
    async close() {
      await context.close();
      assert.deepEqual(offsite, [], 'the page asked for nothing outside its own origin');
      assert.deepEqual(errors, [], 'the page threw nothing and kept to its content policy');
    },
  };
}

export async function callsOf(page, name) {
  return page.evaluate((n) => window.__fakeHost.calls.filter((c) => c.name === n).map((c) => c.args), name);
}

export function emit(page, name, payload) {
  return page.evaluate(([n, p]) => window.__fakeHost.emit(n, p), [name, payload]);
}

export function whenReady(page) {
  return page.waitForFunction(() => window.__fakeHost?.page?.appState.ready === true, null, { polling: 50 });
}

// The backdrop makes its canvases after the page's first frame with its content; whatever looks
// at them waits for that.
export function backdropBuilt(page) {
  return page.locator('canvas.stars.built').waitFor({ state: 'attached' });
}

export async function shot(page, name) {
  await backdropBuilt(page);
  await page.screenshot({ path: join(artefacts, `${name}.png`) });
}
