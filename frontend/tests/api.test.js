import { readFileSync } from 'node:fs';
import { afterEach, describe, expect, it } from 'vitest';
import { api, operations, pageName } from '../src/shell/api.js';

// The program's operations and how many arguments each takes, as the tests' fixtures record them.
const fixture = JSON.parse(
  readFileSync(new URL('../../tests/page/fixtures/operations.json', import.meta.url), 'utf8'),
);

function recordingHost() {
  const calls = [];
  globalThis.window = {
    twHost: {
      invoke: (name, args) => {
        calls.push({ name, args });
        return Promise.resolve(null);
      },
    },
  };
  return calls;
}

afterEach(() => {
  delete globalThis.window;
});

describe('api map', () => {
  it('names every operation of the program with its argument count', () => {
    expect(operations).toEqual(fixture);
  });

  it.each([
    ['UIReady', 'uiReady'], ['UILog', 'uiLog'], ['NewHWID', 'newHwid'], ['CheckRouteSet', 'checkRouteSet'],
    ['WindowMinimise', 'minimise'], ['WindowClose', 'close'], ['Quit', 'quit'], ['Bootstrap', 'bootstrap'],
    ['SetSetting', 'setSetting'], ['PingAll', 'pingAll'],
  ])('%s is called %s', (op, name) => {
    expect(pageName(op)).toBe(name);
    expect(typeof api[name]).toBe('function');
  });

  it('has one page name for each operation', () => {
    expect(Object.keys(api)).toHaveLength(Object.keys(operations).length);
  });

  it.each([
    [true, 'true'], [false, 'false'], [6, '6'], [0, '0'], ['tun', 'tun'], [['a', 'b'], '["a","b"]'],
  ])('setSetting sends %o as %s', async (value, text) => {
    const calls = recordingHost();
    await api.setSetting('key', value);
    expect(calls).toEqual([{ name: 'SetSetting', args: ['key', text] }]);
  });

  it('pingAll without an address sends the empty text', async () => {
    const calls = recordingHost();
    await api.pingAll();
    await api.pingAll('https://sub.example/a');
    expect(calls.map((c) => c.args)).toEqual([[''], ['https://sub.example/a']]);
  });

  it('never sends more arguments than the operation takes', async () => {
    const calls = recordingHost();
    await api.connect('extra');
    await api.selectServer('k1', 'extra');
    expect(calls.map((c) => c.args)).toEqual([[], ['k1']]);
  });

  it('rejects with a text when the page is not in the program', async () => {
    globalThis.window = {};
    await expect(api.bootstrap()).rejects.toBe('окно программы недоступно');
  });
});
