// The service's tunnel mode: starting the tunnel core with its attempts, waiting until the
// interface carries the default route, supervising the running core, stopping it, sweeping the
// interfaces after a stop, and the exit wait.
#include "guardsvc/tunnel.h"

#include <fmt/format.h>
#include <linux/capability.h>

#include "appdir/appdir.h"
#include "guardsvc/adapter.h"
#include "guardsvc/sanitize.h"
#include "guardsvc/texts.h"
#include "netinfo/netinfo.h"
#include "util/base64.h"
#include "util/ipaddr.h"
#include "util/text.h"

namespace tw::guardsvc {
namespace {

constexpr size_t kCoreLines = 40;
constexpr const char* kNotRunning = "ядро не запущено";

constexpr const char* kCoreExited = "ядро завершилось";
constexpr size_t kReasonLines = 3;  // the core's last lines a failure reason quotes

// How the core ended, as its failure reason begins once it has exited; empty while it runs.
// last: the core's last lines, read once it had exited.
std::string endOf(const core::Process& p, const std::vector<std::string>& last) {
  const std::string reason = p.FailureReason();
  const std::string words = trim(join(last, " | "));
  if (!endsWith(reason, words)) return {};
  return trim(std::string_view(reason).substr(0, reason.size() - words.size()));
}

// The core's failure reason as the service log keeps it: how it ended, and of its last lines
// only what the core log keeps of them. The log is open to every user of the machine, and the
// core's words may name where the tunnel's owner went.
std::string loggedReason(const core::Process& p, const CoreLog& coreLog) {
  const auto done = p.Done();
  // Every line of an exited core is in, so its reason is how it ended and then these lines.
  const bool ended = done && done->isSet();
  std::vector<std::string> last = p.Tail();
  if (last.size() > kReasonLines) last.erase(last.begin(), last.end() - ptrdiff_t(kReasonLines));
  const std::string end = ended ? endOf(p, last) : std::string();
  return trim(end + " " + join(coreLog.filter(last), " | "));
}

// On every way out of a start, under the tunnel lock: the count of starts under way goes down and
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

core::Confinement CoreConfinement(int cgroupProcs) {
  core::Confinement c;
  c.cgroupProcs = cgroupProcs;
  c.noNewPrivs = true;
  // The adapter finds the program behind each connection by the sockets in /proc/<pid>/fd of
  // the user's processes, which takes CAP_DAC_READ_SEARCH and CAP_SYS_PTRACE; without them every
  // rule by program would match nothing and the program's own traffic would enter the tunnel.
  c.capabilities = (uint64_t(1) << CAP_NET_ADMIN) | (uint64_t(1) << CAP_NET_RAW) |
                   (uint64_t(1) << CAP_NET_BIND_SERVICE) | (uint64_t(1) << CAP_DAC_READ_SEARCH) |
                   (uint64_t(1) << CAP_SYS_PTRACE);
  return c;
}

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

Tunnel::Tunnel(TunnelOptions options, TimeSource& clock, TaskGroup& tasks, Protection& protection,
               UpdateBlock& updateBlock)
    : o_(std::move(options)),
      clock_(clock),
      tasks_(tasks),
      protection_(protection),
      updateBlock_(updateBlock),
      resolver_(SystemResolver(o_.log)),
      adapterChoice_(o_.adapterChoice) {}

std::string Tunnel::activeAdapter() const {
  std::lock_guard lock(choiceMu_);
  return ActiveAdapter(o_.edition, adapterChoice_);
}

void Tunnel::choose(const std::string& name) {
  std::lock_guard lock(choiceMu_);
  adapterChoice_ = name;
}

void Tunnel::log(std::string_view message) {
  if (o_.log) o_.log->write(message);
}

Status Tunnel::permit(KillSwitch& filter) const {
  const uint32_t index = AdapterIndex(activeAdapter());
  if (index == 0) return {};
  return filter.PermitInterface(index);
}

Status Tunnel::permitAllLocked() {
  auto through = [this](KillSwitch& f) { return permit(f); };
  TW_TRY(protection_.hold().permitTun(through));
  return updateBlock_.permitTun(through);
}

bool Tunnel::cancelled(uint64_t gen) const {
  std::lock_guard lock(mu_);
  return gen_ != gen;
}

Status Tunnel::start(const Claim& claim, const std::string& config, const Request& req) {
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    TW_TRY(claim.check(kTunnel, owner_));
    stopLocked(texts::kBeforeNewStart);
    gen = gen_;
    ++starting_;
    // The tunnel is the starter's from here on, so that another user can neither cancel the
    // start nor take the tunnel over while it comes up.
    owner_ = claim.peer;
  }
  Starting starting(mu_, [this, gen] {
    --starting_;
    if (gen_ == gen && !tun_) owner_.reset();
  });
  std::lock_guard adapterLock(adapterMu_);
  for (int attempt = 1;; ++attempt) {
    auto started = this->attempt(attempt, config, req, gen);
    if (auto* p = std::get_if<std::unique_ptr<core::Process>>(&started)) {
      log(fmt::format("туннель поднялся с попытки {}", attempt));
      return adopt(claim.peer, std::move(*p), TunDnsServers(config), gen);
    }
    const Failed& failed = std::get<Failed>(started);
    const Error& e = failed.error;
    if (e.is(kStartCancelledCode) || cancelled(gen)) return errStartCancelled();
    log(fmt::format("туннель не поднялся, попытка {} из {}: {}", attempt, kTunAttempts,
                    failed.logged));
    if (attempt == kTunAttempts || e.is(kDefaultRouteCode)) {
      Adapters adapters(o_.edition, o_.log);
      if (!adapters.awaitGone(kFailedGoneWait)) adapters.removeAll("после неудачного запуска");
      return e;
    }
  }
}

std::variant<std::unique_ptr<core::Process>, Tunnel::Failed> Tunnel::attempt(
    int n, const std::string& config, const Request& req, uint64_t gen) {
  auto failed = [](const Error& e) { return Failed{e, e.text()}; };
  if (cancelled(gen)) return failed(errStartCancelled());
  Adapters adapters(o_.edition, o_.log);
  (void)adapters.awaitGone(kAdapterGoneWait);
  adapters.prepare(n, o_.coreFiles.get());
  // Each attempt takes the other name, so an interface the kernel has not yet let go of never
  // stands in the new core's way.
  const std::string name = NextAdapter(o_.edition, activeAdapter());
  choose(name);
  const std::string path = o_.coreFiles->Dir() + "/" + kTunConfigFile;
  if (Status st = appdir::WriteAtomic(path, WithAdapterName(config, name)); !st.ok())
    return failed(st.error());
  log(fmt::format("запуск туннеля, попытка {} из {}, адаптер {}", n, kTunAttempts, quote(name)));
  coreLog_.clear();
  coreLog_.setKey(base64::decode(req.logKey).value_or(""));
  auto p = std::make_unique<core::Process>(*o_.coreFiles, kCoreLines,
                                           [this](const std::string& line) { coreLog_.add(line); });
  // Started in its cgroup when a kill switch lets it through, so its first connections already
  // pass; the classifier would move it in only after its exec.
  const UniqueFd group =
      o_.killSwitches ? o_.killSwitches->GroupOf(o_.coreFiles->ExePath()) : UniqueFd();
  if (Status st = p->Start(path, CoreConfinement(group.get())); !st.ok()) return failed(st.error());
  if (Status st = awaitReady(*p, static_cast<int>(req.port), gen); !st.ok()) {
    Failed f = st.error().is(kStartCancelledCode) ? failed(st.error()) : quoted(st.error(), *p);
    p->Stop();
    return f;
  }
  return p;
}

Status Tunnel::awaitReady(core::Process& p, int port, uint64_t gen) {
  const auto deadline = Clock::now() + kTunReadyLimit;
  const auto done = p.Done();
  if (port > 0) {
    while (!p.AwaitReady(Context::background(), port, kPortProbe)) {
      if (done->isSet()) return Error(kCoreExited);
      if (cancelled(gen)) return errStartCancelled();
      if (Clock::now() >= deadline) return Error("ядро не поднялось");
    }
  }
  enum class Seen { Never, Up, Down } seen = Seen::Never;
  const std::string name = activeAdapter();
  while (Clock::now() < deadline) {
    if (cancelled(gen)) return errStartCancelled();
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
    if (done->waitFor(kAdapterPoll)) return Error(kCoreExited);
  }
  switch (seen) {
    case Seen::Never:
      return Error("виртуальный адаптер не появился");
    case Seen::Up:
      return errDefaultRoute();
    case Seen::Down:
      break;
  }
  return Error("виртуальный адаптер создан, но не поднялся");
}

Tunnel::Failed Tunnel::quoted(const Error& e, const core::Process& p) const {
  return {Error(e.text() + " " + p.FailureReason(), e.code()),
          e.text() + " " + loggedReason(p, coreLog_)};
}

Status Tunnel::adopt(const Peer& peer, std::unique_ptr<core::Process> p,
                     std::vector<std::string> dns, uint64_t gen) {
  std::lock_guard lock(mu_);
  if (gen_ != gen) {
    p->Stop();
    return errStartCancelled();
  }
  auto me = std::make_shared<TunProc>();
  me->p = std::move(p);
  me->dns = std::move(dns);
  tun_ = me;
  running_ = true;
  owner_ = peer;
  if (Status st = permitAllLocked(); !st.ok()) {
    stopLocked(texts::kNotPermitted);
    return st;
  }
  resolver_->point(activeAdapter(), me->dns);
  tasks_.spawn([this, me](const Context& ctx) { supervise(ctx, me); });
  return {};
}

void Tunnel::supervise(const Context& ctx, std::shared_ptr<TunProc> me) {
  const auto done = me->p->Done();
  for (;;) {
    const bool exited = done->wait(ctx, kSuperviseEvery);
    if (!exited && ctx.done()) return;
    std::lock_guard lock(mu_);
    if (tun_ != me) return;
    if (!exited) {
      // The interface may have been made anew under another index; the filters follow it.
      (void)permitAllLocked();
      continue;
    }
    // The kill switch stays as it is: traffic stays blocked until the client decides.
    running_ = false;
    resolver_->restore();
    tun_.reset();
    owner_.reset();
    const uint64_t gen = ++gen_;
    log(fmt::format("ядро режима TUN завершилось само: {}", loggedReason(*me->p, coreLog_)));
    tasks_.spawn([this, gen](const Context&) { sweep(gen); });
    return;
  }
}

Status Tunnel::stop(const Claim& claim) {
  std::lock_guard lock(mu_);
  TW_TRY(claim.check(kTunnel, owner_));
  stopLocked(fmt::format(texts::kByCommand, claim.peer.uid));
  return {};
}

void Tunnel::release(const Peer& peer) {
  std::lock_guard lock(mu_);
  if (!owner_ || owner_->id != peer.id) return;
  const auto grace = std::chrono::duration_cast<std::chrono::seconds>(kOwnerGrace).count();
  if (tun_) log(fmt::format(texts::kTunnelOwnerLeft, peer.uid, grace));
  graceTimer_ = Timer(clock_, tasks_, kOwnerGrace, [this, gen = gen_, peer, grace](auto&) {
    std::lock_guard lock(mu_);
    if (gen_ == gen && owner_ && owner_->id == peer.id)
      stopLocked(fmt::format(texts::kOwnerGone, peer.uid, grace));
  });
}

void Tunnel::stopLocked(std::string_view why) {
  if (tun_) {
    log(fmt::format(texts::kTunnelStopped, why));
    // Answers stop saying the tunnel runs before its core goes.
    running_ = false;
    tun_->stopped = true;
    tun_->p->Stop();
    resolver_->restore();
    tun_.reset();
    tasks_.spawn([this, gen = gen_ + 1](const Context&) { sweep(gen); });
  }
  owner_.reset();
  ++gen_;
}

void Tunnel::sweep(uint64_t gen) {
  Adapters adapters(o_.edition, o_.log);
  const bool gone = adapters.awaitGone(kAdapterGoneWait);
  std::lock_guard adapterLock(adapterMu_);
  {
    std::lock_guard lock(mu_);
    if (gen_ != gen || tun_ || starting_ > 0) return;
  }
  adapters.removeStale("после остановки");
  if (!gone) Adapters::flushDNS();
}

void Tunnel::sweepLeftovers() {
  leftoverTimer_ = Timer(clock_, tasks_, kLeftoverDelay, [this](const Context&) {
    std::lock_guard adapterLock(adapterMu_);
    {
      std::lock_guard lock(mu_);
      if (tun_ || starting_ > 0) return;
    }
    Adapters adapters(o_.edition, o_.log);
    if (!adapters.present()) return;
    adapters.removeAll("остался с прошлого запуска службы");
    Adapters::flushDNS();
  });
}

void Tunnel::wait(Response& r) {
  std::shared_ptr<TunProc> me;
  {
    std::lock_guard lock(mu_);
    me = tun_;
  }
  if (!me) {
    r.died = true;
    r.reason = kNotRunning;
    return;
  }
  const auto done = me->p->Done();
  while (!done->wait(tasks_.context(), std::chrono::hours(1))) {
    if (tasks_.context().done()) break;
  }
  std::lock_guard lock(mu_);
  r.died = !me->stopped;
  r.reason = me->p->FailureReason();
}

}  // namespace tw::guardsvc
