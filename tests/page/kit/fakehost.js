// The fake of window.twHost that the page tests put into the page before its scripts run: the
// same members as the program's window offers (docs/host-contract.md), and under
// window.__fakeHost the record Bootstrap answers, the operation handlers, the call log, emit(),
// the opened addresses and the clipboard. This function is sent into the page as its source
// text: it may use nothing from outside its body.
export function installFakeHost({ boot, operations, softwareGl }) {
  const copy = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));
  const listeners = new Map();
  const fake = {
    boot,
    calls: [],
    opened: [],
    clipboard: '',
    drags: 0,
    emit(name, payload) {
      window.twHost.__dispatch(name, copy(payload));
    },
    handlers: {},
  };

  // Settings travel as text; the fake stores them typed as the program's store would.
  function settingValue(key, text) {
    const before = fake.boot.settings?.[key];
    if (typeof before === 'boolean') return text === 'true';
    if (typeof before === 'number') return Number(text);
    return text;
  }

  fake.handlers = {
    Bootstrap: () => fake.boot,
    UIReady: () => null,
    UILog: () => null,
    WindowState: () => fake.boot.window || 'active',
    WindowMinimise: () => null,
    WindowClose: () => null,
    Quit: () => null,
    InstallUpdate: () => null,
    SetSetting: (key, text) => {
      fake.boot.settings = { ...fake.boot.settings, [key]: settingValue(key, text) };
      return fake.boot.settings;
    },
  };

  const reason = (e, name) => {
    const text = typeof e === 'string' ? e : e?.message;
    return text ? String(text) : `внутренняя ошибка операции ${name}`;
  };

  window.twHost = {
    softwareGl: softwareGl === true,
    invoke(name, args = []) {
      fake.calls.push({ name, args: copy(args) });
      if (!(name in operations)) return Promise.reject(`неизвестная операция: ${name}`);
      if (!Array.isArray(args) || args.length !== operations[name]) {
        return Promise.reject(`неверные аргументы операции ${name}`);
      }
      const handler = fake.handlers[name];
      if (!handler) return Promise.reject(`неизвестная операция: ${name}`);
      return new Promise((resolve) => resolve(handler(...copy(args)))).then(
        (answer) => copy(answer ?? null),
        (e) => Promise.reject(reason(e, name)),
      );
    },
    on(event, callback) {
      const list = listeners.get(event) ?? [];
      list.push(callback);
      listeners.set(event, list);
      return () => {
        const at = list.indexOf(callback);
        if (at >= 0) list.splice(at, 1);
      };
    },
    clipboardRead: () => Promise.resolve(fake.clipboard),
    clipboardWrite(text) {
      fake.clipboard = String(text);
      return Promise.resolve();
    },
    openURL(url) {
      if (typeof url !== 'string' || !/^https?:\/\//i.test(url)) {
        return Promise.reject('открываются только адреса http:// и https://');
      }
      fake.opened.push(url);
      return Promise.resolve();
    },
    startDrag() {
      fake.drags++;
    },
    __dispatch(name, payload) {
      for (const callback of [...(listeners.get(name) ?? [])]) {
        try {
          callback(payload);
        } catch (e) {
          console.error(e);
        }
      }
    },
  };
  window.__fakeHost = fake;
}
