// A hand-driven clock for the frame loops: frames and waits run only when the test says so.
export function manualTimers() {
  let now = 0;
  let nextId = 1;
  const waits = new Map();
  const frames = new Map();
  let lastDelay = null;
  const timers = {
    now: () => now,
    setTimeout(fn, ms) {
      const id = nextId++;
      lastDelay = ms;
      waits.set(id, { at: now + ms, fn });
      return id;
    },
    clearTimeout: (id) => waits.delete(id),
    requestFrame(fn) {
      const id = nextId++;
      frames.set(id, fn);
      return id;
    },
    cancelFrame: (id) => frames.delete(id),
    // Runs the frames asked for so far.
    frame() {
      const due = [...frames.entries()];
      frames.clear();
      for (const [, fn] of due) fn(now);
      return due.length;
    },
    // Moves the clock on and runs the waits that fell due.
    advance(ms) {
      now += ms;
      for (const [id, w] of [...waits.entries()].sort((a, b) => a[1].at - b[1].at)) {
        if (w.at <= now && waits.has(id)) {
          waits.delete(id);
          w.fn();
        }
      }
    },
    get pending() {
      return waits.size + frames.size;
    },
    // The wait the loop asked for last.
    get lastDelay() {
      return lastDelay;
    },
  };
  return timers;
}
