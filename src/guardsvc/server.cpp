#include "guardsvc/server.h"

#include <unistd.h>

#include <utility>
#include <vector>

#include "guardsvc/adapter.h"
#include "guardsvc/selfupdate.h"
#include "guardsvc/texts.h"
#include "killswitch/programs.h"
#include "tunadapter/options.h"
#include "update/signatures.h"
#include "update/version.h"
#include "util/hash.h"

namespace tw::guardsvc {

namespace {

// The longest ttl honoured; a larger one counts as this long, so the deadline stays on the clock.
constexpr int64_t kMaxTtlSeconds = int64_t(366) * 24 * 3600;

Error rejected() {
  return Error(texts::kUpdateRejected, kUpdateRejectedCode);
}

}  // namespace

Server::Server(ServerOptions options)
    : o_(std::move(options)),
      clock_(o_.clock ? o_.clock : std::make_shared<RealClock>()),
      resolver_(SystemResolver(o_.log)),
      adapterChoice_(o_.adapterChoice) {}

Server::~Server() {
  stop();
  tasks_.cancel();
  tasks_.wait();
}

std::string Server::activeAdapter() const {
  std::lock_guard lock(choiceMu_);
  return ActiveAdapter(o_.edition, adapterChoice_);
}

void Server::log(std::string_view message) {
  if (o_.log) o_.log->write(message);
}

void Server::handle(Connection& conn) {
  std::string line;
  for (;;) {
    const Connection::Read read = conn.readLine(line);
    if (read == Connection::Read::End) break;
    Response r = prepared();
    if (read == Connection::Read::Line) {
      r = answer(conn.peer(), line);
    } else {
      r.error = texts::kUndecodable;
      finish(r);
    }
    if (!conn.writeLine(EncodeResponse(r)) || read == Connection::Read::TooLong) break;
  }
  release(conn.peer());
}

Response Server::prepared() const {
  Response r;
  r.proto = kProto;
  r.version = o_.version;
  r.adapter = activeAdapter();
  return r;
}

void Server::finish(Response& r) {
  {
    std::lock_guard lock(mu_);
    r.active = filter_ != nullptr || updateBlock_.active();
    r.tun = tun_ != nullptr;
  }
  r.adapter = activeAdapter();
}

Response Server::answer(const Peer& peer, std::string_view line) {
  Response r = prepared();
  if (auto req = DecodeRequest(line)) {
    run(peer, *req, r);
  } else {
    r.error = texts::kUndecodable;
  }
  finish(r);
  return r;
}

// The operations by name, compared exactly. Which resource each touches and the owner rule that
// guards it are checked inside its handler, under the lock of that resource.
const Server::Operation* Server::find(std::string_view op) {
  using P = const Peer&;
  using Q = const Request&;
  static const Operation kOperations[] = {
      {"ping", [](Server&, P, Q, Response&) { return okStatus(); }},
      {"enable", [](Server& s, P p, Q q, Response&) { return s.enable(p, q); }},
      {"disable", [](Server& s, P p, Q, Response&) { return s.disable(p); }},
      {"tun-start", [](Server& s, P p, Q q, Response&) { return s.startTun(p, q); }},
      {"tun-stop", [](Server& s, P p, Q, Response&) { return s.stopTun(p); }},
      {"tun-wait", [](Server& s, P, Q, Response& r) { return s.waitTun(r); }},
      {"tun-log",
       [](Server& s, P, Q q, Response& r) {
         CoreLog::Since since = s.coreLog_.since(q.cursor);
         r.lines = std::move(since.lines);
         r.cursor = since.next;
         return okStatus();
       }},
      {"update-block-begin",
       [](Server& s, P p, Q q, Response&) { return s.beginUpdateBlock(p, q); }},
      {"update-block-end",
       [](Server& s, P, Q q, Response&) { return s.updateBlock_.end(q.updateToken); }},
      {"update", [](Server& s, P, Q q, Response&) { return s.selfUpdate(q); }},
      {"repair", [](Server& s, P p, Q q, Response& r) { return s.runRepair(p, q.dry, r); }},
  };
  for (const Operation& o : kOperations)
    if (o.name == op) return &o;
  return nullptr;
}

void Server::run(const Peer& peer, const Request& req, Response& r) {
  const Operation* operation = find(req.op);
  if (!operation) {
    r.error = texts::unknownOp(req.op);
    return;
  }
  if (Status st = operation->run(*this, peer, req, r); st.ok()) {
    r.ok = true;
  } else {
    r.error = st.error().text();
  }
}

Result<std::string> Server::coreExe() {
  if (!o_.coreFiles) return Error(texts::kNoCoreFiles);
  TW_TRY(o_.coreFiles->EnsureExtracted());
  return o_.coreFiles->ExePath();
}

Status Server::enable(const Peer& peer, const Request& req) {
  // Programs that cannot be let through are dropped without a word; the kill switch then simply
  // lets fewer through.
  killswitch::Policy policy{{}, req.allowLan, req.tun};
  for (const std::string& app : req.apps)
    if (auto checked = killswitch::CheckProgram(app); checked.ok())
      policy.apps.push_back(std::move(*checked));
  if (req.tun) {
    auto exe = coreExe();
    if (!exe.ok()) return exe.error();
    policy.apps.push_back(std::move(*exe));
    policy.coreMark = tunadapter::kMark;
  }

  std::lock_guard lock(mu_);
  if (updating_) return Error(texts::kUpdatingRetry);
  if (foreign(owner_, peer)) return Error(texts::kKillSwitchForeign);
  // A kill switch over another user's tunnel would cut it off.
  if (foreign(tunOwner_, peer)) return Error(texts::kTunnelForeign);
  auto made = o_.killSwitches->Apply(policy);
  if (!made.ok()) return made.error();
  if (req.tun && tun_ != nullptr) {
    if (Status st = permitTunLocked(**made); !st.ok()) {
      (void)(*made)->Close();
      return st;
    }
  }
  // The new kill switch is in force before the old one goes, so protection never lapses while
  // the owner changes.
  std::unique_ptr<KillSwitch> old = std::exchange(filter_, std::move(*made));
  filterTun_ = req.tun;
  owner_ = peer;
  const uint64_t gen = ++gen_;
  if (old) (void)old->Close();
  if (req.ttl > 0) {
    ttlTimer_ = Timer(*clock_, tasks_, std::chrono::seconds(std::min(req.ttl, kMaxTtlSeconds)),
                      [this, gen](const Context&) {
                        std::lock_guard lock(mu_);
                        if (gen_ == gen) disableLocked();
                      });
  }
  return {};
}

Status Server::disable(const Peer& peer) {
  std::lock_guard lock(mu_);
  if (foreign(owner_, peer)) return Error(texts::kKillSwitchForeign);
  disableLocked();
  return {};
}

void Server::disableLocked() {
  if (filter_) (void)filter_->Close();
  filter_.reset();
  filterTun_ = false;
  owner_.reset();
  ++gen_;
}

Status Server::permitTunLocked(KillSwitch& filter) {
  const uint32_t index = AdapterIndex(activeAdapter());
  if (index == 0) return {};
  return filter.PermitInterface(index);
}

Status Server::beginUpdateBlock(const Peer& peer, const Request& req) {
  if (req.apps.size() != 2) return Error(texts::kBlockNeedsTwoPaths);
  for (const std::string& app : req.apps)
    if (!ValidProgramPath(app)) return Error(texts::kBlockBadPath);
  killswitch::Policy policy{req.apps, req.allowLan, req.tun};
  if (req.tun) {
    auto exe = coreExe();
    if (!exe.ok()) return exe.error();
    policy.apps.push_back(std::move(*exe));
    policy.coreMark = tunadapter::kMark;
  }
  std::lock_guard lock(mu_);
  if (updating_) return Error(texts::kBlockUpdating);
  // The lease blocks everything but its programs: not while another user holds the kill switch
  // or the tunnel.
  if (foreign(owner_, peer)) return Error(texts::kKillSwitchForeign);
  if (foreign(tunOwner_, peer)) return Error(texts::kTunnelForeign);
  return updateBlock_.begin(req.updateToken, req.tun, kLeaseLife,
                            [&]() -> Result<std::unique_ptr<KillSwitch>> {
                              auto made = o_.killSwitches->Apply(policy);
                              if (!made.ok() || !req.tun || !tun_) return made;
                              if (Status st = permitTunLocked(**made); !st.ok()) {
                                (void)(*made)->Close();
                                return st.error();
                              }
                              return made;
                            });
}

Status Server::refuse(Error e) {
  std::lock_guard lock(mu_);
  updating_ = false;
  return e;
}

Status Server::selfUpdate(const Request& req) {
  if (!update::Enabled(o_.feed)) return Error(texts::kNoUpdateKey);
  if (!update::IsNewer(o_.feed, o_.version, req.version)) return Error(texts::kNotNewer);
  {
    std::lock_guard lock(mu_);
    if (updating_ || filter_ || updateBlock_.active() || tun_ != nullptr || tunStarting_ > 0)
      return Error(texts::kBusy);
    updating_ = true;
  }
  if (!ValidProgramPath(req.path)) return refuse(rejected());
  auto bytes = ReadUpdateFile(req.path);
  if (!bytes.ok()) return refuse(bytes.error());
  if (Status v = update::VerifySum(o_.feed, sha256(*bytes), req.version, req.sig); !v.ok()) {
    log(fmt::format(texts::kSelfUpdateRefused, v.error().text()));
    return refuse(rejected());
  }
  if (Status st = SwapExecutable(o_.imagePath, *bytes); !st.ok()) return refuse(st.error());
  // Still updating: nothing may be armed or started before the process ends and the service
  // manager starts the new executable.
  log(fmt::format(texts::kSelfUpdated, o_.version, req.version));
  tasks_.spawn([exit = o_.exit](const Context& ctx) {
    if (!ctx.sleep(kExitDelay)) return;
    if (exit) {
      exit(1);
    } else {
      ::_exit(1);
    }
  });
  return {};
}

Status Server::stopTun(const Peer& peer) {
  std::lock_guard lock(mu_);
  if (foreign(tunOwner_, peer)) return Error(texts::kTunnelForeign);
  stopTunLocked();
  return {};
}

void Server::release(const Peer& peer) {
  std::lock_guard lock(mu_);
  if (owner_ && owner_->id == peer.id) {
    graceTimer_ = Timer(*clock_, tasks_, kOwnerGrace, [this, gen = gen_, id = peer.id](auto&) {
      std::lock_guard lock(mu_);
      if (gen_ == gen && owner_ && owner_->id == id) disableLocked();
    });
  }
  if (tunOwner_ && tunOwner_->id == peer.id) {
    tunGraceTimer_ =
        Timer(*clock_, tasks_, kOwnerGrace, [this, gen = tunGen_, id = peer.id](auto&) {
          std::lock_guard lock(mu_);
          if (tunGen_ == gen && tunOwner_ && tunOwner_->id == id) stopTunLocked();
        });
  }
}

void Server::stop() {
  std::lock_guard lock(mu_);
  stopTunLocked();
  disableLocked();
  updateBlock_.close();
}

}  // namespace tw::guardsvc
