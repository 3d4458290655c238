// A loop that draws a frame, then waits as long as the renderer asks before the next; it stops
// when the renderer asks for no more and runs again on wake().

export const browserTimers = {
  setTimeout: (fn, ms) => window.setTimeout(fn, ms),
  clearTimeout: (id) => window.clearTimeout(id),
  requestFrame: (fn) => window.requestAnimationFrame(fn),
  cancelFrame: (id) => window.cancelAnimationFrame(id),
};

// frame(now) draws; next() answers the wait in milliseconds before the next frame, or null to stop.
export function createPacer({ frame, next, timers = browserTimers }) {
  let timer = null;
  let request = null;
  let running = false;

  function run(now) {
    request = null;
    frame(now);
    const wait = next();
    if (wait == null) {
      running = false;
      return;
    }
    timer = timers.setTimeout(() => {
      timer = null;
      request = timers.requestFrame(run);
    }, wait);
  }

  return {
    get running() {
      return running;
    },
    wake() {
      if (running) return;
      running = true;
      request = timers.requestFrame(run);
    },
    stop() {
      if (timer !== null) timers.clearTimeout(timer);
      if (request !== null) timers.cancelFrame(request);
      timer = null;
      request = null;
      running = false;
    },
  };
}
