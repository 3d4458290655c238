/*
 * Raises, replaces and takes down what carries a connection, one operation at a time under
 * tunnelMu_. A start checks the generation, stops the previous core, picks ports and builds the
 * configuration, then branches to startTun or startOwnCore, both of which publish the ports to the
 * hub. protect has to come after that, because it reads the ports back from the hub's snapshot.
 * The teardown paths share small helpers that consult tunUp_, proxyApplied_ and guardProfile_ to
 * learn what there is to undo, so these must change together with the thing they describe.
 */
#include "engine/control.h"

#include <chrono>
#include <utility>

#include "engine/control_texts.h"
#include "engine/options.h"
#include "engine/routecheck.h"
#include "engine/stages.h"
#include "netinfo/netinfo.h"
#include "util/clock.h"
#include "util/text.h"

namespace tw::engine {

namespace {

using namespace std::chrono_literals;

constexpr const char* kConfigFile = "config.json";
constexpr auto kCoreReady = 8s;
// Not a time limit: past it only the displayed stage changes, and the adapter start goes on.
constexpr auto kAdapterSlow = 14s;
// Bounds the core's test run, which happens with the tunnel lock held and so delays every other
// operation.
constexpr auto kRefusalTest = 15s;

int64_t freePort(int64_t from) {
  return core::FreePort(static_cast<int>(from));
}

}  // namespace

// Probing reserves nothing, so two searches can give the same port. With both settings at 1080 and
// all ports free, socks and http both come out as 1080, http is searched again from 1081, and
// metrics starts at 1082.
Ports ChoosePorts(int64_t socksSetting, int64_t httpSetting) {
  Ports p;
  p.socks = freePort(socksSetting);
  p.http = freePort(httpSetting);
  if (p.http == p.socks) p.http = freePort(p.socks + 1);
  p.metrics = freePort(p.http + 1);
  // With socks 1090 and http 1089 the metrics search starts at 1090 and can hit socks. In that
  // case http lies below socks, so searching on from socks + 1 meets neither.
  if (p.metrics == p.socks) p.metrics = freePort(p.socks + 1);
  return p;
}

// The order decides: a text that holds both the other-VPN piece and an adapter or core piece
// counts as the other VPN.
Error ClassifyTunError(std::string_view text) {
  if (text.find(texts::kOtherVpnPiece) != std::string_view::npos) return errTunStart();
  if (text.find(texts::kAdapterPiece) != std::string_view::npos ||
      text.find(texts::kCorePiece) != std::string_view::npos)
    return errTunAdapter();
  return errTunOther();
}

// One pass remembers both candidates. The lines "Failed to start: x" and "bye" give the first, "a"
// and "b" give "b", and output of blank lines alone gives an empty string.
std::string RefusalReason(std::string_view output) {
  std::string last, failed;
  for (const std::string& line : split(output, "\n")) {
    const std::string t = trim(line);
    if (t.empty()) continue;
    last = t;
    if (contains(t, "Failed to start")) failed = t;
  }
  return failed.empty() ? last : failed;
}

Result<std::shared_ptr<core::Process>> StartCore(const Context& ctx, core::Files& files,
                                                 const std::string& configPath, int64_t socksPort,
                                                 std::function<void(const std::string&)> onLine) {
  auto proc = std::make_shared<core::Process>(files, 40, std::move(onLine));
  TW_TRY(proc->Start(configPath));
  if (proc->AwaitReady(ctx, static_cast<int>(socksPort), kCoreReady)) return proc;
  // The reason is taken before Stop, so it describes the core as the wait left it. A cancelled
  // wait is then reported as the context's error, not as a core failure.
  std::string reason = proc->NotReadyReason();
  proc->Stop();
  if (ctx.done()) return ctx.err();
  return Error(texts::coreFailed(reason));
}

// The restorer's log callback holds a reference to the hub's log, so the hub must outlive this
// object.
Control::Control(Hub& hub, const Hooks& hooks, core::Files* files, std::shared_ptr<Guard> guard,
                 sysproxy::Settings& proxy, sysproxy::Nets nets, std::string dataDir,
                 ConfigSource& configs, CoreObserver& observer)
    : hub_(hub),
      hooks_(hooks),
      files_(files),
      guard_(std::move(guard)),
      configs_(configs),
      observer_(observer),
      proxy_(proxy, std::move(dataDir), std::move(nets),
             [&log = hub.log()](const std::string& line) { log.Add(line); }) {}

void Control::shutdown() {
  // The stage timer's tasks use this object, so they are cancelled and waited for first.
  // Generation 0 then makes the full stop immune to the stale check.
  tasks_.cancel();
  tasks_.wait();
  stopTunnel(0, true);
}

Result<int64_t> Control::startTunnel(const Context& ctx, uint64_t gen, const indexed& server) {
  std::lock_guard tunnel(tunnelMu_);
  if (ctx.done()) return ctx.err();
  // Checked after the lock is taken: the wait for it can last as long as another start, and a
  // newer task may have taken over meanwhile.
  if (stale(gen)) return errCancelled();
  // One copy serves the whole start, so a settings change halfway cannot mix two modes.
  store::Settings set = hub_.Settings();
  bool tun = set.Mode == "tun";
  if (tun) {
    if (!guardReady(ctx, gen)) {
      if (ctx.done()) return ctx.err();
      hub_.log().Add(texts::kGuardMissingLog);
      return errGuardDown();
    }
    // The hook runs only ahead of a first tunnel, with none up and the kill switch off. The guard
    // is asked again afterwards because the earlier answer may no longer hold.
    if (hooks_.BeforeTun && !tunUp_ && !hub_.Snapshot().KillSwitchOn) {
      hooks_.BeforeTun(ctx, [&](std::string text) { hub_.stage(gen, text); });
      if (!guardReady(ctx, gen)) return errGuardDown();
    }
  }
  // Stopped before the ports are chosen, so that the ports the old core listened on can be found
  // free again. From here on a failed start leaves no own core running.
  stopOwnCore();
  if (tunUp_ && !tun) {
    dropTunLocked();
    hub_.update(gen, edits::TunnelDropped{});
  }
  Ports ports = ChoosePorts(set.SocksPort, set.HTTPPort);
  auto config = configs_.buildConfig(ports.socks, ports.http, ports.metrics, server);
  if (!config) return config.error().wrap(texts::kConfig);
  {
    // A lock of its own, held just for the assignment, lets activeConfig answer while a long start
    // holds the tunnel lock.
    std::lock_guard l(cfgMu_);
    activeCfg_ = config->text;
  }
  // The observer learns of the session before either kind of start, so it is prepared when the
  // core's first line arrives.
  observer_.startSession(config->text, set.BalancerDebug, config->routed);
  if (tun) return startTun(ctx, gen, server, config->text, ports, set.KillSwitch);
  return startOwnCore(ctx, gen, config->text, ports);
}

Result<int64_t> Control::startTun(const Context& ctx, uint64_t gen, const indexed& server,
                                  const std::string& config, const Ports& ports, bool killSwitch) {
  // Forced, so the service is told again even if the "tun" profile is already armed. A refusal
  // ends the start before the tunnel is touched; a failure further down leaves the kill switch
  // armed.
  if (killSwitch) TW_TRY(guardLocked(ctx, gen, "tun", true));
  // The old watch ends before the service is asked for a new tunnel, so a notice about the old one
  // is not taken for the new one's.
  endWatch();
  hub_.stage(gen, stages::kCreatingAdapter);
  // A start that takes 16 s shows the repairing stage for its last 2 s; one that takes 5 s never
  // shows it, as the timer is stopped first.
  Timer slow(hub_.clock(), tasks_, kAdapterSlow, [this, gen](const Context& c) {
    if (!c.done()) hub_.stage(gen, stages::kRepairingAdapter);
  });
  auto began = hub_.clock().now();
  Status st = guard_->StartTun(ctx, config, ports.socks);
  slow.stop();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(hub_.clock().now() - began);
  hub_.log().Add(texts::tunStartTook(took.count()));
  if (st) {
    tunUp_ = true;
    tunKey_ = server.key;
    // The watch lives on a context of its own: a connection task's end does not end it.
    Context watch = Context::background().withCancel();
    tunDied_ = guard_->WatchTun(watch);
    tunWatchStop_ = watch;
    metricsPort_ = ports.metrics;
    hub_.update(gen, edits::CoreStarted{ports.socks, ports.http, true});
    return ports.socks;
  }
  tunUp_ = false;
  tunKey_.clear();
  hub_.update(gen, edits::TunnelDropped{});
  // The service may have raised the tunnel although the caller gave up, so it is told to stop it
  // here. With tunUp_ already false, dropTunLocked would not send that later.
  if (ctx.done()) {
    (void)guard_->StopTun();
    return ctx.err();
  }
  hub_.log().Add(texts::kTunFailedLog + st.error().text());
  // The service's words for a core that would not run are those of a broken adapter; the
  // core's own test run tells a configuration it refuses apart.
  if (files_)
    if (auto file = RulesFile::create(config, "tarnwick-config"))
      return refusedOr(ctx, file->path(), ClassifyTunError(st.error().text()));
  // Reached without core files or when the temporary file could not be created; the service's text
  // alone then decides.
  return ClassifyTunError(st.error().text());
}

Result<int64_t> Control::startOwnCore(const Context& ctx, uint64_t gen, const std::string& config,
                                      const Ports& ports) {
  if (!files_) return Error(texts::kNoCoreFiles);
  // Written through the folder as it was checked, never by its path.
  auto core = files_->Prepare();
  if (!core) return core.error();
  TW_TRY(core->folder.write(kConfigFile, config, 0600));
  const std::string path = core->folder.path() + "/" + kConfigFile;
  auto proc = StartCore(ctx, *files_, path, ports.socks,
                        [this](const std::string& line) { observer_.onCoreLine(line); });
  if (!proc) return refusedOr(ctx, path, proc.error());
  // Stored only once the core is ready, so a failed start leaves proc_ empty.
  proc_ = std::move(*proc);
  metricsPort_ = ports.metrics;
  hub_.update(gen, edits::CoreStarted{ports.socks, ports.http, false});
  return ports.socks;
}

// Trades the failure for a refusal only when the test run reports a rejection; otherwise the
// caller's failure comes back unchanged. files_ must not be null, which both callers check.
Error Control::refusedOr(const Context& ctx, const std::string& configPath, Error failure) {
  if (ctx.done() || failure.is(kCancelledCode)) return failure;
  auto test = core::TestConfig(ctx.withTimeout(kRefusalTest), *files_, configPath);
  if (!test.rejected) return failure;
  return Error(texts::coreRefused(RefusalReason(test.output)), kCoreRefusedCode);
}

bool Control::guardReady(const Context& ctx, uint64_t gen) {
  if (!guard_) return false;
  return guard_->Ready(ctx, [&] {
    hub_.log().Add(texts::kGuardWaitingLog);
    hub_.stage(gen, stages::kWaitingGuard);
  });
}

Status Control::guardLocked(const Context& ctx, uint64_t gen, const std::string& profile,
                            bool force) {
  // Moving from "proxy" to "tun" sends a new Enable, while a repeated unforced "proxy" only
  // publishes the armed state. The profile is recorded after Enable succeeds, and an empty one
  // means nothing was armed from here.
  if (profile != guardProfile_ || force) {
    if (!guardReady(ctx, gen)) return guardError(texts::kKillSwitchUnavailable);
    const std::vector<std::string> programs =
        files_ ? files_->Executables() : std::vector<std::string>();
    if (auto st = guard_->Enable(programs, profile == "tun"); !st)
      return guardError(texts::kKillSwitchFailed + st.error().text());
    guardProfile_ = profile;
  }
  hub_.update(gen, edits::KillSwitchArmed{});
  return okStatus();
}

Status Control::protect(const Context& ctx, uint64_t gen, bool apply) {
  std::lock_guard tunnel(tunnelMu_);
  // A superseded task neither arms the kill switch nor points the proxy: the core it would name
  // may already be stopped, or belong to the task that replaced it.
  if (stale(gen)) return errCancelled();
  store::Settings set = hub_.Settings();
  if (set.Mode == "tun") return okStatus();
  // Armed before the proxy is changed: if the kill switch fails, the desktop's proxy stays as it
  // was.
  if (set.KillSwitch) TW_TRY(guardLocked(ctx, gen, "proxy", false));
  if (!apply) return okStatus();
  Snapshot snap = hub_.Snapshot();
  if (auto st = proxy_.applyProxy(snap.HTTPPort, snap.SocksPort); !st)
    return st.error().wrap(texts::kProxyFailed);
  // Set on success only; restoreProxy does nothing without it.
  proxyApplied_ = true;
  return okStatus();
}

void Control::stopTunnel(uint64_t gen, bool full) {
  std::lock_guard tunnel(tunnelMu_);
  if (stale(gen)) return;
  stopOwnCore();
  if (!full) return;
  // The kill switch is released last, so the block holds until the tunnel and the proxy have been
  // undone. If the service refuses, its reason is published with the stopped state.
  dropTunLocked();
  restoreProxy();
  Status released = disableKillSwitch();
  hub_.update(0, edits::EverythingStopped{
                     released ? std::string() : texts::killSwitchStuck(released.error().text())});
}

void Control::resetTunnel(uint64_t gen) {
  store::Settings set = hub_.Settings();
  std::lock_guard tunnel(tunnelMu_);
  if (stale(gen)) return;
  stopOwnCore();
  if (set.Mode != "tun") dropTunLocked();
  restoreProxy();
  // With the setting on the kill switch stays armed, so traffic stays blocked through the
  // reconnect. One the service keeps is reported by the reset as still on.
  if (!set.KillSwitch) (void)disableKillSwitch();
  hub_.update(gen, edits::TunnelReset{!guardProfile_.empty(), tunUp_});
}

void Control::stopOwnCore() {
  // Stopped explicitly, since a caller of currentProc may still hold the process and keep it from
  // being destroyed.
  if (proc_) proc_->Stop();
  proc_.reset();
}

void Control::endWatch() {
  if (tunWatchStop_) tunWatchStop_->cancel();
  tunWatchStop_.reset();
  tunDied_.reset();
}

void Control::dropTunLocked() {
  endWatch();
  // The result is ignored and the state is cleared either way, so a second call sends nothing.
  if (tunUp_ && guard_) (void)guard_->StopTun();
  tunUp_ = false;
  tunKey_.clear();
}

void Control::restoreProxy() {
  if (!proxyApplied_) return;
  proxy_.restoreProxy();
  proxyApplied_ = false;
}

// The service is asked even when guardProfile_ is empty, which covers a block this object did not
// arm. A failure in that case is only logged and counts as success.
Status Control::disableKillSwitch() {
  if (guard_)
    if (auto st = guard_->Disable(); !st) {
      hub_.log().Add(texts::kKillSwitchLog + st.error().text());
      // One this program armed is still armed: the next stop asks again, and the state keeps
      // it on meanwhile.
      if (!guardProfile_.empty()) return st;
    }
  guardProfile_.clear();
  return okStatus();
}

bool Control::tunActive() {
  std::lock_guard tunnel(tunnelMu_);
  return tunUp_;
}

TunNotices Control::tunWatch() {
  std::lock_guard tunnel(tunnelMu_);
  return tunDied_;
}

void Control::clearTunWatch(const TunNotices& q) {
  std::lock_guard tunnel(tunnelMu_);
  // If a new tunnel has installed its own queue since, the comparison fails and the new watch
  // survives.
  if (tunDied_ == q) tunDied_.reset();
}

std::shared_ptr<core::Process> Control::currentProc() {
  std::lock_guard tunnel(tunnelMu_);
  return proc_;
}

void Control::markTunDown(uint64_t gen) {
  std::lock_guard tunnel(tunnelMu_);
  // A superseded watchdog's notice is about a tunnel that may since be the new session's.
  if (stale(gen)) return;
  // The kill switch is left as it is, so losing the tunnel does not by itself lift the block.
  endWatch();
  tunUp_ = false;
  tunKey_.clear();
  hub_.update(gen, edits::TunnelDropped{});
}

std::pair<int64_t, bool> Control::tunReusable(const std::string& key) {
  std::lock_guard tunnel(tunnelMu_);
  // Three things must hold: the same server key, an open SOCKS port and a routed adapter. When
  // only a later check fails the port is still returned, so callers must go by the flag.
  if (!tunUp_ || tunKey_ != key) return {0, false};
  int64_t socks = hub_.Snapshot().SocksPort;
  if (!core::PortOpen(static_cast<int>(socks))) return {socks, false};
  std::string adapter = TunAdapterName(guard_.get());
  return {socks, netinfo::Routed(adapter)};
}

int64_t Control::metricsPort() {
  std::lock_guard tunnel(tunnelMu_);
  return metricsPort_;
}

std::string Control::activeConfig() const {
  std::lock_guard l(cfgMu_);
  return activeCfg_;
}

void Control::recoverProxy() {
  std::lock_guard tunnel(tunnelMu_);
  // Does not depend on proxyApplied_, which is still false in a fresh run; the restorer works from
  // its own record.
  proxy_.Recover();
}

}  // namespace tw::engine
