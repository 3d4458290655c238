// The page side of the window's tests: the test program sends the event "run" with a scenario's
// name, and the scenario reports what it saw through the operation "Report".
(function () {
  const host = window.twHost;
  const report = (text) => host.invoke("Report", [String(text)]);
  const outcome = (p) =>
    p.then(
      (v) => "ok " + JSON.stringify(v),
      (e) => "rejected " + typeof e + " " + e
    );

  const scenarios = {
    graphics() {
      return report("graphics " + host.softwareGl);
    },
    hello() {
      return report("hello " + typeof host.invoke + " " + Object.keys(host).sort().join(","));
    },
    async blocking() {
      const slow = host.invoke("Block", []);
      const fast = await host.invoke("Echo", ["сразу"]);
      await report("fast " + JSON.stringify(fast));
      await host.invoke("Release", []);
      await report("slow " + JSON.stringify(await slow));
    },
    async refusals() {
      const calls = [
        ["Nope", []],
        ["Typed", ["a", "b", true]],
        ["Typed", ["a", 1]],
        ["Typed", ["a", 1, true, 4]],
        ["Typed", "a"],
        ["Typed", ["a", 1.5, true]],
        ["Fail", []],
        ["Throw", []],
        ["Typed", ["a", 2, false]],
      ];
      const out = [];
      for (const [name, args] of calls) out.push(await outcome(host.invoke(name, args)));
      await report("refusals " + JSON.stringify(out));
    },
    async throwing() {
      await report("throwing " + (await outcome(host.invoke("Throw", []))));
    },
    async burst(arg) {
      const [threads, each] = arg;
      const last = new Array(threads).fill(-1);
      let count = 0;
      let outOfOrder = 0;
      await new Promise((done) => {
        const off = host.on("tick", (p) => {
          if (p.i !== last[p.t] + 1) outOfOrder++;
          last[p.t] = p.i;
          if (++count === threads * each) {
            off();
            done();
          }
        });
        host.invoke("Burst", [threads, each]);
      });
      await report("burst " + count + " " + outOfOrder);
    },
    async listeners() {
      const seen = [];
      const offA = host.on("ping", (p) => seen.push("a" + p));
      host.on("ping", () => {
        throw new Error("слушатель сломался");
      });
      host.on("ping", (p) => seen.push("c" + p));
      const arrived = (n) => new Promise((done) => host.on("ping", (p) => p === n && done()));
      const first = arrived(1);
      const second = arrived(2);
      await host.invoke("EmitPing", [1]);
      await first;
      offA();
      offA(); // a second call is harmless
      await host.invoke("EmitPing", [2]);
      await second;
      await report("listeners " + seen.join(","));
    },
    async badText() {
      const got = new Promise((done) => host.on("bad", done));
      await host.invoke("EmitBad", []);
      const p = await got;
      await report("bad " + JSON.stringify(p));
    },
    async clipboardWrite(text) {
      await report("written " + (await outcome(host.clipboardWrite(text))));
    },
    async clipboardRead() {
      await report("read " + (await outcome(host.clipboardRead())));
    },
    async openURL() {
      const urls = ["HTTPS://example.invalid/путь", "http://127.0.0.1:9/", "file:///etc/passwd",
                    "javascript:alert(1)", "ftp://example.invalid/"];
      const out = [];
      for (const u of urls) out.push(await outcome(host.openURL(u)));
      await report("openURL " + JSON.stringify(out));
    },
    // A link over the whole page that opens a new window when clicked.
    link(url) {
      const a = document.createElement("a");
      a.href = url;
      a.target = "_blank";
      a.style.cssText = "position:fixed;inset:0;display:block";
      document.body.appendChild(a);
      return report("link " + url);
    },
    async navigate(url) {
      location.href = url;
      // Still here: the page answers after both were refused.
      await report("navigate still " + location.href);
    },
    async roundtrip(arg) {
      const off = host.on("rt", (p) => host.invoke("Ack", [p.id]));
      const r = await host.invoke("RoundTrips", arg);
      off();
      await report("roundtrip " + JSON.stringify(r));
    },
    frame() {
      window.addEventListener("message", async (e) => {
        const recorded = await host.invoke("Recorded", []);
        await report("frame " + e.data + " recorded " + recorded);
      });
      const f = document.createElement("iframe");
      f.setAttribute("sandbox", "allow-scripts");
      f.src = "frame.html";
      document.getElementById("frames").appendChild(f);
    },
  };

  // The first call, as soon as the page's script runs, and a second once it is answered: the
  // benchmark's start-up mark.
  host.invoke("Loaded", []).then(() => host.invoke("Answered", []));

  host.on("run", (p) => {
    Promise.resolve()
      .then(() => scenarios[p.name](p.arg))
      .catch((e) => report("scenario " + p.name + " failed: " + e));
  });
})();
