// Large subscriptions for the page's tests and benchmarks, grown from the records the program's
// serialisers wrote: one subscription, one server and one ping result of the fixtures, copied
// with keys and names of their own.
import { fixture } from './fixtures.mjs';

export function listTemplates() {
  const [sub] = fixture('home/subs');
  const pings = fixture('home/pings');
  return { sub, server: sub.servers[0], ping: pings[sub.servers[0].key] };
}

// Sent into the page as its source text: it may use nothing from outside its body.
// options: servers (how many), nameLength (pad each name to about this many characters), pending.
export function growList({ sub, server, ping }, { servers, nameLength = 0, pending = false }) {
  const key = (i) => `k${String(i).padStart(15, '0')}`;
  const pad = nameLength > 0 ? ' · '.padEnd(nameLength, 'длинное название ') : '';
  const list = Array.from({ length: servers }, (_, i) => ({ ...server, key: key(i), name: `${server.name} ${i}${pad}` }));
  const pings = {};
  for (let i = 0; i < servers; i++) pings[key(i)] = { ...ping, pending };
  return { subs: [{ ...sub, servers: list }], pings, key };
}

// Run in the page before its scripts: the start-up record holds the grown subscription, selected
// on its first server, and after it a small one of a single server.
function installList({ templates, list }, grow) {
  const { subs, pings } = grow(templates, list);
  const fake = window.__fakeHost;
  const small = { ...templates.sub, url: 'local:small', title: 'Маленькая', local: true, servers: [templates.server] };
  fake.boot.subs = [...subs, small];
  fake.boot.pings = pings;
  fake.boot.settings = { ...fake.boot.settings, selectedKey: subs[0].servers[0].key };
}

// The init script that puts a grown list into the start-up record (options as growList's).
export function listSetup(list) {
  return `(${installList})(${JSON.stringify({ templates: listTemplates(), list })}, ${growList});`;
}
