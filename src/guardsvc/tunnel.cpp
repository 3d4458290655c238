// The service's tunnel mode: starting the tunnel core with its attempts, waiting until the
// interface carries the default route, supervising the running core, stopping it, sweeping the
// interfaces after a stop, and the exit wait.
#include "guardsvc/tunnel.h"

#include <fmt/format.h>

#include "appdir/appdir.h"
#include "guardsvc/adapter.h"
#include "guardsvc/sanitize.h"
#include "guardsvc/server.h"
#include "guardsvc/texts.h"
#include "netinfo/netinfo.h"
#include "util/base64.h"
#include "util/ipaddr.h"
#include "util/text.h"

namespace tw::guardsvc {
namespace {

constexpr size_t kCoreLines = 40;
constexpr const char* kNotRunning = "ядро не запущено";

Error coreExited(const core::Process& p) {
  return Error("ядро завершилось " + p.FailureReason());
}

// On every way out of a start, under the state lock: the count of starts under way goes down and
// a start that left no tunnel lets go of the tunnel's owner it claimed.
class Starting {
 public:
  Starting(std::mutex& mu, std::function<void()> done) : mu_(mu), done_(std::move(done)) {}
  ~Starting() {
    std::lock_guard lock(mu_);
    done_();
  }
  Starting(const Starting&) = delete;
  Starting& operator=(const Starting&) = delete;

 private:
  std::mutex& mu_;
  std::function<void()> done_;
};

}  // namespace

std::vector<std::string> TunDnsServers(std::string_view config) {
  std::vector<std::string> out;
  auto root = ojson::DecodeObject(config);
  if (!root.ok()) return out;
  for (const ojson::Value& in : ojson::ArrayOf(*root, "inbounds")) {
    if (!in.isObject() || !equalsFoldAscii(ojson::String(in.asObject(), "protocol"), "tun"))
      continue;
    const ojson::Object* settings = ojson::ObjectOf(in.asObject(), "settings");
    if (!settings) continue;
    for (const ojson::Value& d : ojson::ArrayOf(*settings, "dns")) {
      if (!d.isString()) continue;
      auto ip = IpAddress::parse(d.asString());
      if (ip && ip->isV4()) out.push_back(d.asString());
    }
  }
  return out;
}

bool Server::startCancelled(uint64_t gen) const {
  std::lock_guard lock(mu_);
  return tunGen_ != gen;
}

Status Server::startTun(const Peer& peer, const Request& req) {
  auto config = SanitizeTunConfig(req.config, o_.edition);
  if (!config.ok()) return config.error();
  if (!o_.coreFiles) return Error(texts::kNoCoreFiles);
  TW_TRY(o_.coreFiles->EnsureExtracted());
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    if (updating_) return Error(texts::kUpdatingRetry);
    if (foreign(tunOwner_, peer)) return Error(texts::kTunnelForeign);
    stopTunLocked();
    gen = tunGen_;
    ++tunStarting_;
    // The tunnel is the starter's from here on, so that another user can neither cancel the
    // start nor take the tunnel over while it comes up.
    tunOwner_ = peer;
  }
  Starting starting(mu_, [this, gen] {
    --tunStarting_;
    if (tunGen_ == gen && !tun_) tunOwner_.reset();
  });
  std::lock_guard adapterLock(adapterMu_);
  for (int attempt = 1;; ++attempt) {
    auto started = tryTun(attempt, *config, req, gen);
    if (started.ok()) {
      log(fmt::format("туннель поднялся с попытки {}", attempt));
      return adoptTun(peer, std::move(started).value(), TunDnsServers(*config), gen);
    }
    const Error& e = started.error();
    if (e.is(kStartCancelledCode) || startCancelled(gen)) return errStartCancelled();
    log(fmt::format("туннель не поднялся, попытка {} из {}: {}", attempt, kTunAttempts, e.text()));
    if (attempt == kTunAttempts || e.is(kDefaultRouteCode)) {
      Adapters adapters(o_.edition, o_.log);
      if (!adapters.awaitGone(kFailedGoneWait)) adapters.removeAll("после неудачного запуска");
      return e;
    }
  }
}

Result<std::unique_ptr<core::Process>> Server::tryTun(int attempt, const std::string& config,
                                                      const Request& req, uint64_t gen) {
  if (startCancelled(gen)) return errStartCancelled();
  Adapters adapters(o_.edition, o_.log);
  (void)adapters.awaitGone(kAdapterGoneWait);
  adapters.prepare(attempt, o_.coreFiles.get());
  // Each attempt takes the other name, so an interface the kernel has not yet let go of never
  // stands in the new core's way.
  const std::string name = NextAdapter(o_.edition, activeAdapter());
  {
    std::lock_guard lock(choiceMu_);
    adapterChoice_ = name;
  }
  const std::string path = o_.coreFiles->Dir() + "/" + kTunConfigFile;
  TW_TRY(appdir::WriteAtomic(path, WithAdapterName(config, name)));
  log(fmt::format("запуск туннеля, попытка {} из {}, адаптер {}", attempt, kTunAttempts,
                  quote(name)));
  coreLog_.clear();
  coreLog_.setKey(base64::decode(req.logKey).value_or(""));
  auto p = std::make_unique<core::Process>(*o_.coreFiles, kCoreLines,
                                           [this](const std::string& line) { coreLog_.add(line); });
  Status st = p->Start(path);
  if (st.ok()) st = awaitTun(*p, static_cast<int>(req.port), gen);
  if (!st.ok()) {
    p->Stop();
    return st.error();
  }
  return p;
}

Status Server::awaitTun(core::Process& p, int port, uint64_t gen) {
  const auto deadline = Clock::now() + kTunReadyLimit;
  const auto done = p.Done();
  if (port > 0) {
    while (!p.AwaitReady(Context::background(), port, kPortProbe)) {
      if (done->isSet()) return coreExited(p);
      if (startCancelled(gen)) return errStartCancelled();
      if (Clock::now() >= deadline) return Error("ядро не поднялось " + p.FailureReason());
    }
  }
  enum class Seen { Never, Up, Down } seen = Seen::Never;
  const std::string name = activeAdapter();
  while (Clock::now() < deadline) {
    if (startCancelled(gen)) return errStartCancelled();
    const netinfo::FoundAdapter a = netinfo::Find(name);
    if (a.found) seen = a.up ? Seen::Up : Seen::Down;
    if (a.found && a.up && netinfo::DefaultRouteVia(a.index)) {
      // A route the kernel takes back a moment later (another program's, or a flapping link)
      // does not count.
      (void)done->waitFor(kRouteSettle);
      const netinfo::FoundAdapter again = netinfo::Find(name);
      if (again.found && again.index == a.index && again.up && netinfo::DefaultRouteVia(a.index))
        return {};
      continue;
    }
    if (done->waitFor(kAdapterPoll)) return coreExited(p);
  }
  switch (seen) {
    case Seen::Never:
      return Error("виртуальный адаптер не появился " + p.FailureReason());
    case Seen::Up:
      return errDefaultRoute(p.FailureReason());
    case Seen::Down:
      break;
  }
  return Error("виртуальный адаптер создан, но не поднялся " + p.FailureReason());
}

Status Server::adoptTun(const Peer& peer, std::unique_ptr<core::Process> p,
                        std::vector<std::string> dns, uint64_t gen) {
  std::lock_guard lock(mu_);
  if (tunGen_ != gen) {
    p->Stop();
    return errStartCancelled();
  }
  auto me = std::make_shared<TunProc>();
  me->p = std::move(p);
  me->dns = std::move(dns);
  tun_ = me;
  tunOwner_ = peer;
  if (filter_ && filterTun_) {
    if (Status st = permitTunLocked(*filter_); !st.ok()) {
      stopTunLocked();
      return st;
    }
  }
  if (Status st = updateBlock_.permitTun([this](KillSwitch& f) { return permitTunLocked(f); });
      !st.ok()) {
    stopTunLocked();
    return st;
  }
  resolver_->point(activeAdapter(), me->dns);
  tasks_.spawn([this, me](const Context& ctx) { superviseTun(ctx, me); });
  return {};
}

void Server::superviseTun(const Context& ctx, std::shared_ptr<TunProc> me) {
  const auto done = me->p->Done();
  for (;;) {
    const bool exited = done->wait(ctx, kSuperviseEvery);
    if (!exited && ctx.done()) return;
    std::lock_guard lock(mu_);
    if (tun_ != me) return;
    if (!exited) {
      // The interface may have been made anew under another index; the filters follow it.
      if (filter_ && filterTun_) (void)permitTunLocked(*filter_);
      (void)updateBlock_.permitTun([this](KillSwitch& f) { return permitTunLocked(f); });
      continue;
    }
    // The kill switch stays as it is: traffic stays blocked until the client decides.
    resolver_->restore();
    tun_.reset();
    tunOwner_.reset();
    const uint64_t gen = ++tunGen_;
    log(fmt::format("ядро режима TUN завершилось само: {}", me->p->FailureReason()));
    tasks_.spawn([this, gen](const Context&) { sweepAdapter(gen); });
    return;
  }
}

void Server::stopTunLocked() {
  if (tun_) {
    tun_->stopped = true;
    tun_->p->Stop();
    resolver_->restore();
    tun_.reset();
    tasks_.spawn([this, gen = tunGen_ + 1](const Context&) { sweepAdapter(gen); });
  }
  tunOwner_.reset();
  ++tunGen_;
}

void Server::sweepAdapter(uint64_t gen) {
  Adapters adapters(o_.edition, o_.log);
  const bool gone = adapters.awaitGone(kAdapterGoneWait);
  std::lock_guard adapterLock(adapterMu_);
  {
    std::lock_guard lock(mu_);
    if (tunGen_ != gen || tun_ || tunStarting_ > 0) return;
  }
  adapters.removeStale("после остановки");
  if (!gone) Adapters::flushDNS();
}

void Server::sweepLeftovers() {
  leftoverTimer_ = Timer(*clock_, tasks_, kLeftoverDelay, [this](const Context&) {
    std::lock_guard adapterLock(adapterMu_);
    {
      std::lock_guard lock(mu_);
      if (tun_ || tunStarting_ > 0) return;
    }
    Adapters adapters(o_.edition, o_.log);
    if (!adapters.present()) return;
    adapters.removeAll("остался с прошлого запуска службы");
    Adapters::flushDNS();
  });
}

Status Server::waitTun(Response& r) {
  std::shared_ptr<TunProc> me;
  {
    std::lock_guard lock(mu_);
    me = tun_;
  }
  if (!me) {
    r.died = true;
    r.reason = kNotRunning;
    return {};
  }
  const auto done = me->p->Done();
  while (!done->wait(tasks_.context(), std::chrono::hours(1))) {
    if (tasks_.context().done()) break;
  }
  std::lock_guard lock(mu_);
  r.died = !me->stopped;
  r.reason = me->p->FailureReason();
  return {};
}

}  // namespace tw::guardsvc
