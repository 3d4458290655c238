// How the page copes with large lists, measured in Chromium against the built page with the
// page tests' fake host: the cost of one "ping", "pings" and "subs" event at 100 to 100,000
// servers, a whole sweep of 100,000 servers with clicks on the list while it runs, the longest
// task at 10,000 servers, and a subscription of very long names at start and on a change.
//   TW_PAGE_DIR=<build>/frontend/dist node bench/page/lists.bench.mjs
// Figures are printed, not judged: the goals are in the lines marked "goal".
import { backdropBuilt, startKit, whenReady } from '../../tests/page/kit/browser.mjs';
import { listSetup } from '../../tests/page/kit/lists.mjs';

const SIZES = [100, 1000, 10000, 100000];
const SWEEP_BUDGET_MS = 60000;
// Rounds of one kind stop after this long (one round at least), so a slow page ends too.
const ROUNDS_BUDGET_MS = 15000;
const PING_BATCH = 32;

// Run in the page before its scripts: every long task of the page is noted from the start, and
// so are the moments the start-up record reached the page and the first server row was drawn
// (the fake host copies the record through JSON twice, which the window does not).
function noteLongTasks() {
  window.__fakeHost.handlers.SelectServer = () => null;
  const invoke = window.twHost.invoke;
  window.twHost.invoke = (name, args) =>
    invoke(name, args).then((answer) => {
      if (name === 'Bootstrap') {
        window.__bootAt = performance.now();
        const drawn = () => (document.querySelector('[data-test="server-row"]') ? (window.__rowAt = performance.now()) : requestAnimationFrame(drawn));
        requestAnimationFrame(drawn);
      }
      return answer;
    });
  window.__longTasks = [];
  new PerformanceObserver((l) => window.__longTasks.push(...l.getEntries().map((e) => ({ at: e.startTime, ms: e.duration })))).observe({
    type: 'longtask',
    buffered: true,
  });
}

async function openWith(kit, list) {
  const setup = `${listSetup(list)}(${noteLongTasks})();`;
  // The backdrop's drawing is no part of what is measured here, and stands still with less motion.
  const opened = await kit.open({ setup, reducedMotion: 'reduce' });
  await whenReady(opened.page);
  return opened;
}

// In the page: what events of one kind cost until their change is drawn (the scheduler's flush
// and the layout after it), median and worst of the rounds, and apart from it what parsing
// their payloads costs, which the window's script does before the page sees them. A "ping"
// round is one script of several results, as the window sends them.
function eventCosts({ rounds, kind, batch, budget }) {
  const { appState } = window.__fakeHost.page;
  const servers = appState.subs[0].servers;
  const record = JSON.stringify(appState.pings[servers[0].key]);
  const settle = () => Promise.resolve().then(() => document.body.offsetHeight);
  const pingsText = [0, 1].map((r) => {
    const table = JSON.parse(JSON.stringify(appState.pings));
    for (const key of Object.keys(table)) table[key].ms = 60 + r;
    return JSON.stringify(table);
  });
  const subsText = JSON.stringify(appState.subs);
  const payloads = (r) => {
    if (kind === 'ping') {
      return Array.from({ length: batch }, (_, n) => {
        const at = (r * batch + n) * 7919;
        return `{"key":${JSON.stringify(servers[(n % 2 ? at : n) % servers.length].key)},"result":${record.replace(/"ms":\d+/, `"ms":${100 + r}`)}}`;
      });
    }
    if (kind === 'pings') return [pingsText[r % 2]];
    return [subsText.replace(/("url":"local:small"[^]*?"refreshing":)(true|false)/, `$1${r % 2 === 0}`)];
  };
  const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
  return (async () => {
    const page = [];
    const parse = [];
    const started = performance.now();
    for (let r = 0; r < rounds && (r === 0 || performance.now() - started < budget); r++) {
      const texts = payloads(r);
      await settle();
      let t0 = performance.now();
      const parsed = texts.map((t) => JSON.parse(t));
      parse.push(performance.now() - t0);
      t0 = performance.now();
      for (const p of parsed) window.twHost.__dispatch(kind, p);
      await settle();
      page.push(performance.now() - t0);
    }
    return { median: median(page), worst: Math.max(...page), parse: median(parse) };
  })();
}

// In the page: a loud sweep as the window delivers it, in scripts of up to 256 events parsed
// from their text, with every press on the page timed from the input to the frame after its
// handlers. The payloads are made first, so that only the page's own work meets the presses.
function prepareSweep() {
  const { appState } = window.__fakeHost.page;
  const servers = appState.subs[0].servers;
  const record = appState.pings[servers[0].key];
  const pending = {};
  for (const s of servers) pending[s.key] = { ...record, pending: true };
  const scripts = [];
  for (let at = 0; at < servers.length; at += 256) {
    const batch = servers.slice(at, at + 256).map((s, n) => ({ key: s.key, result: { ...record, ms: 40 + ((at + n) % 300), pending: false } }));
    scripts.push(JSON.stringify(batch));
  }
  window.__sweep = { pending: JSON.stringify(pending), scripts };
  window.__clicks = [];
  document.addEventListener(
    'pointerdown',
    (e) => requestAnimationFrame(() => window.__clicks.push({ at: e.timeStamp, ms: performance.now() - e.timeStamp })),
    { capture: true },
  );
}

function sweep({ budget }) {
  const { pending, scripts } = window.__sweep;
  const started = performance.now();
  window.twHost.__dispatch('pings', JSON.parse(pending));
  window.twHost.__dispatch('pinging', true);
  window.__resultsFrom = performance.now();
  return new Promise((resolve) => {
    let next = 0;
    let done = 0;
    const batch = () => {
      for (const event of JSON.parse(scripts[next++])) {
        window.twHost.__dispatch('ping', event);
        done++;
      }
      const spent = performance.now() - started;
      if (next < scripts.length && spent < budget) return setTimeout(batch, 0);
      window.twHost.__dispatch('pinging', false);
      resolve({ done, ms: spent });
    };
    setTimeout(batch, 0);
  });
}

const longestTask = (page) => page.evaluate(() => Math.max(0, ...window.__longTasks.map((e) => e.ms)));
const fmt = (n) => (n >= 100 ? n.toFixed(0) : n.toFixed(2));

async function eventsAt(kit, servers) {
  const { page, close } = await openWith(kit, { servers });
  try {
    await backdropBuilt(page);
    const costs = (kind, rounds) => page.evaluate(eventCosts, { rounds, kind, batch: PING_BATCH, budget: ROUNDS_BUDGET_MS });
    const ping = await costs('ping', 20);
    const pings = await costs('pings', 10);
    const subs = await costs('subs', 10);
    // The main thread is held by the payload's parsing and the page's work, in one script.
    const own = Math.max(ping.worst, pings.worst, subs.worst);
    const longest = Math.max(...[ping, pings, subs].map((c) => c.worst + c.parse));
    const line = (c) => `${fmt(c.median)} ms (worst ${fmt(c.worst)}, parsing ${fmt(c.parse)})`;
    console.log(`${String(servers).padStart(6)} servers: ${PING_BATCH} × ping ${line(ping)}; pings ${line(pings)}; subs ${line(subs)}; longest hold ${fmt(own)} ms, ${fmt(longest)} with parsing`);
    return { ping, pings, subs, own, longest };
  } finally {
    await close();
  }
}

async function sweepOf(kit, servers) {
  const { page, close } = await openWith(kit, { servers });
  try {
    await backdropBuilt(page);
    const row = page.locator('[data-test="server-row"]').nth(1);
    const box = await row.boundingBox();
    await page.evaluate(prepareSweep);
    const running = page.evaluate(sweep, { budget: SWEEP_BUDGET_MS });
    let finished = false;
    running.then(() => (finished = true));
    while (!finished) await page.mouse.click(box.x + 40, box.y + box.height / 2);
    const { done, ms } = await running;
    const { clicks, from } = await page.evaluate(() => ({ clicks: window.__clicks, from: window.__resultsFrom }));
    const slowest = (list) => fmt(Math.max(0, ...list.map((c) => c.ms)));
    console.log(`sweep of ${servers}: ${done} results in ${fmt(ms)} ms, ${clicks.length} clicks answered, slowest ${slowest(clicks)} ms, ` +
      `after the whole table's event ${slowest(clicks.filter((c) => c.at >= from))} ms (goal: every click within 200 ms)`);
  } finally {
    await close();
  }
}

async function longNames(kit) {
  // 4,000 names of 8,000 Cyrillic letters: 64 MB of names as the program sends them.
  const list = { servers: 4000, nameLength: 8000 };
  const t0 = Date.now();
  const { page, close } = await openWith(kit, list);
  try {
    await page.locator('[data-test="server-row"]').first().waitFor();
    const start = Date.now() - t0;
    const startLongest = await longestTask(page);
    await page.waitForFunction(() => window.__rowAt);
    const own = await page.evaluate(() => window.__rowAt - window.__bootAt);
    const subs = await page.evaluate(eventCosts, { rounds: 4, kind: 'subs', batch: PING_BATCH, budget: ROUNDS_BUDGET_MS });
    console.log(`64 MB of names: start ${start} ms (longest task ${fmt(startLongest)} ms; from the record to the first row ${fmt(own)} ms), a change of another subscription ${fmt(subs.median)} ms (parsing ${fmt(subs.parse)})`);
  } finally {
    await close();
  }
}

// Each part may be run alone: node lists.bench.mjs [events] [sweep] [names]
const parts = process.argv.length > 2 ? new Set(process.argv.slice(2)) : new Set(['events', 'sweep', 'names']);
const kit = await startKit();
try {
  if (parts.has('events')) {
    const results = {};
    for (const n of SIZES) results[n] = await eventsAt(kit, n);
    const ratio = (kind) => results[100000][kind].median / Math.max(results[100][kind].median, 0.1);
    console.log(`goal: an event costs the page the same at 100 and 100,000 servers (within 2×): ping ${ratio('ping').toFixed(1)}×, pings ${ratio('pings').toFixed(1)}×`);
    console.log(`goal: no event holds the page over 50 ms at 10,000 servers: longest ${fmt(results[10000].own)} ms, ${fmt(results[10000].longest)} with parsing`);
  }
  if (parts.has('sweep')) await sweepOf(kit, 100000);
  if (parts.has('names')) await longNames(kit);
} finally {
  await kit.close();
}
