// One ping through its own probe core, the port it runs on, and the pool of four.
#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <utility>

#include "appdir/appdir.h"
#include "core/process.h"
#include "engine/generator.h"
#include "engine/ping_texts.h"
#include "engine/pings.h"
#include "util/channel.h"

namespace tw::engine {

namespace {

using namespace std::chrono_literals;

// Bounds how many probe cores a single sweep runs at once, since each worker has one ping in hand
// at a time.
constexpr int kWorkers = 4;
constexpr auto kReadyWithin = 5s;
constexpr auto kProbeTimeout = 8s;
constexpr auto kXdnsProbeTimeout = 25s;
constexpr auto kBalancerWindow = 15s;
constexpr auto kBalancerPause = 750ms;
constexpr auto kExitTimeout = 6s;
constexpr size_t kKeptLines = 40;

// The probe configuration in the core folder, removed when the ping ends.
class ProbeFile {
 public:
  ProbeFile(core::Folder folder, std::string name)
      : folder_(std::move(folder)), name_(std::move(name)) {}
  // Runs on every way out of pingServer once the file is written, failed starts included.
  ~ProbeFile() { folder_.remove(name_); }
  ProbeFile(const ProbeFile&) = delete;
  ProbeFile& operator=(const ProbeFile&) = delete;
  std::string path() const { return folder_.path() + "/" + name_; }

 private:
  core::Folder folder_;
  std::string name_;
};

// The port in the name keeps pings that run at the same time on different ports from writing over
// each other's configuration.
Result<std::unique_ptr<ProbeFile>> writeProbeFile(core::Files& files, int port,
                                                  std::string_view config) {
  const std::string& dir = files.Dir();
  auto fd = appdir::OpenTrusted(dir);
  if (!fd) return fd.error();
  core::Folder folder(std::move(*fd), dir);
  std::string name = fmt::format("probe-{}.json", port);
  if (auto st = folder.write(name, config, 0600); !st) {
    // No ProbeFile exists yet to clean up, so whatever a failed write left behind is removed here.
    folder.remove(name);
    return st.error();
  }
  return std::make_unique<ProbeFile>(std::move(folder), std::move(name));
}

}  // namespace

int Pings::nextPingPort() {
  for (int i = 0; i < ports_.count; ++i) {
    // The atomic step gives concurrent workers different turns. With the default ports turn 1
    // gives 12081, turn 799 gives 12879 and turn 800 wraps to 12080.
    int64_t turn = portCounter_.fetch_add(1) + 1;
    int candidate = ports_.first + int(turn % ports_.count);
    if (!core::PortOpen(candidate)) return candidate;
  }
  return core::FreePort(ports_.overflow);
}

candidate Pings::pingServer(const Context& ctx, const indexed& it, int n, bool exit) {
  candidate out{it, {}};
  PingResult& r = out.res;
  // Set before anything can fail, so each early return reports jitter as not measured rather than
  // as a perfect 0.
  r.Jitter = -1;
  r.At = hub_.clock().unixMillis();
  const int port = nextPingPort();
  auto config = generatorConfig(hub_.Settings(), it, port, 0);
  if (!config) {
    r.Error = config.error().text();
    return out;
  }
  auto file = writeProbeFile(files_, port, *config);
  if (!file) {
    r.Error = file.error().text();
    return out;
  }
  // Declared after file, so it is destroyed first: the configuration stays on disk for as long as
  // the core object lives.
  core::Process core(files_, kKeptLines);
  if (auto st = core.Start((*file)->path()); !st) {
    r.cause = "start_failed";
    r.Error = st.error().text();
    return out;
  }
  {
    // Cancelling the ping frees its core at once, whatever step it is in.
    auto stop = ctx.onCancel([&core] { core.Stop(); });
    // The cancel callback refers to the local core, so its handle lives only in this block and is
    // gone before core is.
    measure(ctx, core, it, port, n, exit, r);
  }
  core.Stop();
  return out;
}

// The series' connection is closed when it goes, before the caller stops the core.
void Pings::measure(const Context& ctx, const core::Process& core, const indexed& it, int port,
                    int n, bool exit, PingResult& r) {
  if (!core.AwaitReady(ctx, port, kReadyWithin)) {
    r.cause = "start_failed";
    r.Error = pingtexts::notStarted(core.NotReadyReason());
    return;
  }
  const bool xdns = it.server->UsesXdns();
  probe::Series series(hub_.Settings().CheckURL, port, xdns ? kXdnsProbeTimeout : kProbeTimeout,
                       endpoints_);
  auto first = series.Probe(ctx);
  if (!first) {
    r.cause = failCause(first.error());
    if (!it.server->HasBalancer) {
      r.Error = pingtexts::kNoAnswer;
      return;
    }
    // A balancer may take a while to find a working member.
    TimeSource& clock = hub_.clock();
    // The window opens at the first failure and limits when another try may begin, not when it
    // ends: a check at 14.9 s still pauses and probes at about 15.65 s. A sleep cut short by the
    // context also ends the wait.
    const auto deadline = clock.now() + kBalancerWindow;
    while (!first) {
      if (clock.now() > deadline || !clock.sleep(ctx, kBalancerPause)) {
        r.Error = pingtexts::kNoAnswer;
        return;
      }
      first = series.Probe(ctx);
    }
    // The first failure left its class here; a ping that succeeded in the end must not carry it.
    r.cause.clear();
  }
  // The first sample counts towards the best latency but not the jitter. Samples of 120, 40, 46
  // and 42 ms give Ms 40 and Jitter (6 + 4) / 2 = 5.
  std::vector<probe::Duration> all{*first}, followUps;
  // Starts at 2 because the first sample is already taken, so n = 4 adds up to three. A failed
  // follow-up is merely left out; the ping still succeeds.
  for (int attempt = 2; attempt <= n && !xdns; ++attempt) {
    if (ctx.cancelled()) break;
    if (auto d = series.Probe(ctx)) {
      all.push_back(*d);
      followUps.push_back(*d);
    }
  }
  r.Ms = bestMillis(all);
  if (!xdns) r.Jitter = jitterMillis(followUps);
  // The lookup goes through the core's port, so it has to come before the caller stops the core.
  // If it fails, the exit fields stay empty and the latency stands.
  if (exit && !ctx.cancelled()) {
    if (auto info = probe::FetchExitInfo(ctx, port, kExitTimeout, endpoints_)) {
      r.ExitCC = info->CountryCode;
      r.ExitLocation = info->Location;
    }
  }
}

void Pings::sweepExit(const Context& ctx, const std::vector<indexed>& list, int n, bool exit,
                      const std::function<void(const candidate&)>& onResult) {
  // One place: a server is handed to a worker only when one is free to take it.
  Channel<size_t> queue(1);
  {
    TaskGroup workers(ctx);
    for (int w = 0; w < kWorkers; ++w)
      workers.spawn([&](const Context&) {
        while (auto i = queue.receive()) {
          // After a cancel the worker keeps emptying the queue without pinging, until it is
          // closed.
          if (ctx.done()) continue;
          onResult(pingServer(ctx, list[*i], n, exit));
        }
      });
    for (size_t i = 0; i < list.size(); ++i)
      if (!queue.send(i, ctx)) break;
    // Ends the workers' receive loops; without it the wait below would not return.
    queue.close();
    workers.wait();
  }
}

}  // namespace tw::engine
