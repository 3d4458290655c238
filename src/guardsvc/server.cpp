/*
 * Turns each request line into one call on the owners of the service's resources and one answer. A
 * line passes from handle() through answer() to run(), which finds the operation in a table,
 * strips the request to what that operation reads and calls its handler. Handlers that take hold
 * of something first build their inputs, then register work with the self-update, then take the
 * owners' locks, so slow preparation happens outside them. The answer's state fields are read
 * after the handler, so they show its effect.
 */
#include "guardsvc/server.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "guardsvc/sanitize.h"
#include "guardsvc/texts.h"
#include "killswitch/programs.h"
#include "tunadapter/options.h"

namespace tw::guardsvc {

// Starts from a fresh Request, so a member without its bit keeps its default: "disable" reads
// nothing and gets only op. A new member needs both a bit and a line here, or handlers never see
// it.
Request OnlyFields(Request req, unsigned fields) {
  Request out;
  out.op = std::move(req.op);
  if (fields & kPath) out.path = std::move(req.path);
  if (fields & kVersion) out.version = std::move(req.version);
  if (fields & kSig) out.sig = std::move(req.sig);
  if (fields & kCursor) out.cursor = req.cursor;
  if (fields & kDry) out.dry = req.dry;
  if (fields & kApps) out.apps = std::move(req.apps);
  if (fields & kAllowLan) out.allowLan = req.allowLan;
  if (fields & kTun) out.tun = req.tun;
  if (fields & kTtl) out.ttl = req.ttl;
  if (fields & kUpdateToken) out.updateToken = std::move(req.updateToken);
  if (fields & kConfig) out.config = std::move(req.config);
  if (fields & kPort) out.port = req.port;
  if (fields & kLogKey) out.logKey = std::move(req.logKey);
  return out;
}

// The initialisers read o_, since options has been moved from by then. Members are built in the
// order the class declares them: tasks_, protection_ and updateBlock_ must stay declared before
// tunnel_, which is handed all three.
Server::Server(ServerOptions options)
    : o_(std::move(options)),
      clock_(o_.clock ? o_.clock : std::make_shared<RealClock>()),
      selfUpdate_({o_.version, o_.feed, o_.imagePath, o_.log, o_.exit}, tasks_),
      protection_(*clock_, tasks_, o_.log),
      updateBlock_(*clock_, tasks_),
      tunnel_({o_.edition, o_.coreFiles, o_.log, o_.adapterChoice, o_.killSwitches}, *clock_,
              tasks_, protection_, updateBlock_),
      repair_({o_.version, o_.edition, o_.coreFiles, o_.log}, tunnel_) {}

// The wait comes last in the body because the owners are destroyed before tasks_; a timer still
// running then would reach a dead owner.
Server::~Server() {
  stop();
  tasks_.cancel();
  tasks_.wait();
}

// Which owned resource each operation touches is its owner rule; the owners check it under their
// own locks. `update` touches nothing another user holds: it is refused while anything is held.
const Server::Operation* Server::Find(std::string_view name) {
  // A row's second column must cover every request member its handler uses. A refusal text is set
  // for exactly the three operations whose handlers call selfUpdate_.begin().
  static const Operation kOperations[] = {
      {"ping", kReadsNothing, kOwnsNothing, nullptr, &Server::ping},
      {"enable", kApps | kAllowLan | kTun | kTtl, kKillSwitch | kTunnel, texts::kUpdatingRetry,
       &Server::enable},
      {"disable", kReadsNothing, kKillSwitch, nullptr, &Server::disable},
      {"tun-start", kConfig | kPort | kLogKey, kTunnel, texts::kUpdatingRetry, &Server::tunStart},
      {"tun-stop", kReadsNothing, kTunnel, nullptr, &Server::tunStop},
      {"tun-wait", kReadsNothing, kOwnsNothing, nullptr, &Server::tunWait},
      {"tun-log", kCursor, kOwnsNothing, nullptr, &Server::tunLog},
      {"update-block-begin", kUpdateToken | kApps | kAllowLan | kTun, kKillSwitch | kTunnel,
       texts::kBlockUpdating, &Server::blockBegin},
      {"update-block-end", kUpdateToken, kOwnsNothing, nullptr, &Server::blockEnd},
      {"update", kPath | kVersion | kSig, kOwnsNothing, nullptr, &Server::update},
      {"repair", kDry, kTunnel, nullptr, &Server::repair},
  };
  for (const Operation& o : kOperations)
    if (o.name == name) return &o;
  return nullptr;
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
    // An overlong line is answered once and then ends the connection, as the next read would start
    // in the middle of that line.
    if (!conn.writeLine(EncodeResponse(r)) || read == Connection::Read::TooLong) break;
  }
  // Reached however the loop ends: client gone, failed write or overlong line.
  protection_.release(conn.peer());
  tunnel_.release(conn.peer());
}

Response Server::prepared() const {
  Response r;
  r.proto = kProto;
  r.version = o_.version;
  r.adapter = activeAdapter();
  return r;
}

// Must run after the handler. The adapter is read again because the operation may have changed it
// since prepared(), and active also counts a lease, not just an armed kill switch.
void Server::finish(Response& r) {
  r.active = protection_.armed() || updateBlock_.active();
  r.tun = tunnel_.running();
  r.adapter = activeAdapter();
}

Response Server::answer(const Peer& peer, std::string_view line) {
  Response r = prepared();
  if (auto req = DecodeRequest(line)) {
    run(peer, std::move(*req), r);
  } else {
    r.error = texts::kUndecodable;
  }
  finish(r);
  return r;
}

// The op is looked up before the request is moved into OnlyFields(). An unknown op or a failed
// handler leaves r.ok untouched and sets only the error text.
void Server::run(const Peer& peer, Request req, Response& r) {
  const Operation* op = Find(req.op);
  if (!op) {
    r.error = texts::unknownOp(req.op);
    return;
  }
  const Claim claim{peer, op->touches};
  if (Status st = (this->*op->run)(*op, claim, OnlyFields(std::move(req), op->reads), r); st.ok()) {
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

bool Server::holds() {
  // A start under way, or an enable or lease not yet in force, is work the self-update counts
  // on its own; what is held once that work is done stays visible here.
  return protection_.armed() || tunnel_.running() || updateBlock_.active();
}

// Does nothing itself: the version, adapter and state in the answer come from prepared() and
// finish().
Status Server::ping(const Operation&, const Claim&, const Request&, Response&) {
  return {};
}

// Without the tunnel rule the policy stays as it is, so such a request works even when there are
// no core files.
Status Server::withCore(killswitch::Policy& policy) {
  if (!policy.tunnel) return {};
  auto exe = coreExe();
  if (!exe.ok()) return exe.error();
  policy.apps.push_back(std::move(*exe));
  policy.coreMark = tunadapter::kMark;
  return {};
}

// The kill switch is checked first, so its refusal is the one reported when both checks would
// fail.
Status Server::Held::check(const Claim& claim) const {
  TW_TRY(claim.check(kKillSwitch, protection.owner()));
  return claim.check(kTunnel, tunnel.owner());
}

Result<std::unique_ptr<KillSwitch>> Server::build(const killswitch::Policy& policy,
                                                  const Held& held) {
  auto made = o_.killSwitches->Apply(policy);
  // An error, a policy without the tunnel rule and a tunnel that is not running all return here
  // unchanged. The caller's hold keeps the running() answer valid for the permit below.
  if (!made.ok() || !policy.tunnel || !held.tunnel.running()) return made;
  // If the tunnel cannot be let through, the new kill switch is closed again, so a failed request
  // does not leave it in force. The permit's error is reported, not the result of closing.
  if (Status st = tunnel_.permit(**made); !st.ok()) {
    (void)(*made)->Close();
    return st.error();
  }
  return made;
}

Status Server::enable(const Operation& op, const Claim& claim, const Request& req, Response&) {
  // Programs that cannot be let through are dropped without a word; the kill switch then simply
  // lets fewer through.
  killswitch::Policy policy{{}, req.allowLan, req.tun};
  for (const std::string& app : req.apps)
    if (auto checked = killswitch::CheckProgram(app); checked.ok())
      policy.apps.push_back(std::move(*checked));
  // With three programs named and one dropped, the policy has two here, and three after this call
  // if req.tun is set.
  TW_TRY(withCore(policy));
  // Declared before held and so destroyed after it: the self-update sees work in progress until
  // the kill switch is armed and the locks are released.
  auto work = selfUpdate_.begin(op.whileUpdating);
  if (!work.ok()) return work.error();
  // A kill switch over another user's tunnel would cut it off.
  Held held{tunnel_.hold(), protection_.hold()};
  TW_TRY(held.check(claim));
  auto made = build(policy, held);
  if (!made.ok()) return made.error();
  held.protection.arm(claim.peer, std::move(*made), req.tun, req.ttl);
  return {};
}

// One hold spans the check and the disarm, so the owner cannot change between them.
Status Server::disable(const Operation&, const Claim& claim, const Request&, Response&) {
  Protection::Hold protection = protection_.hold();
  TW_TRY(claim.check(kKillSwitch, protection.owner()));
  protection.disarm(fmt::format(texts::kByCommand, claim.peer.uid));
  return {};
}

// Only the sanitized config goes on to the tunnel, not req.config. The owner rule is left to
// tunnel_.start(), which gets the claim.
Status Server::tunStart(const Operation& op, const Claim& claim, const Request& req, Response&) {
  auto config = SanitizeTunConfig(req.config, o_.edition);
  if (!config.ok()) return config.error();
  if (!o_.coreFiles) return Error(texts::kNoCoreFiles);
  TW_TRY(o_.coreFiles->EnsureExtracted());
  auto work = selfUpdate_.begin(op.whileUpdating);
  if (!work.ok()) return work.error();
  return tunnel_.start(claim, *config, req);
}

Status Server::tunStop(const Operation&, const Claim& claim, const Request&, Response&) {
  return tunnel_.stop(claim);
}

Status Server::tunWait(const Operation&, const Claim&, const Request&, Response& r) {
  tunnel_.wait(r);
  return {};
}

Status Server::tunLog(const Operation&, const Claim&, const Request& req, Response& r) {
  CoreLog::Since since = tunnel_.coreLog().since(req.cursor);
  r.lines = std::move(since.lines);
  r.cursor = since.next;
  return {};
}

// Unlike enable, one bad path refuses the whole request. The count of two is tested before
// withCore() may add the core as a third.
Status Server::blockBegin(const Operation& op, const Claim& claim, const Request& req, Response&) {
  if (req.apps.size() != 2) return Error(texts::kBlockNeedsTwoPaths);
  for (const std::string& app : req.apps)
    if (!ValidProgramPath(app)) return Error(texts::kBlockBadPath);
  killswitch::Policy policy{req.apps, req.allowLan, req.tun};
  TW_TRY(withCore(policy));
  auto work = selfUpdate_.begin(op.whileUpdating);
  if (!work.ok()) return work.error();
  // The lease blocks everything but its programs: not while another user holds the kill switch
  // or the tunnel.
  Held held{tunnel_.hold(), protection_.hold()};
  TW_TRY(held.check(claim));
  // The function captures policy and held by reference, so it may only be called before begin()
  // returns.
  return updateBlock_.begin(req.updateToken, req.tun, kLeaseLife,
                            [&] { return build(policy, held); });
}

// The token alone is passed on, so a connection other than the one that began the lease can end
// it.
Status Server::blockEnd(const Operation&, const Claim&, const Request& req, Response&) {
  return updateBlock_.end(req.updateToken);
}

// holds() goes in as a function, so it is evaluated when the self-update asks and not before the
// call.
Status Server::update(const Operation&, const Claim&, const Request& req, Response&) {
  return selfUpdate_.run(req, [this] { return holds(); });
}

Status Server::repair(const Operation&, const Claim& claim, const Request& req, Response& r) {
  return repair_.run(claim, req.dry, r);
}

// Each hold is a temporary that ends with its statement, so the locks are taken one at a time.
// Execute() calls this and the destructor calls it again, so a second call with nothing held must
// work.
void Server::stop() {
  tunnel_.hold().stop(texts::kStopping);
  protection_.hold().disarm(texts::kStopping);
  updateBlock_.close();
}

}  // namespace tw::guardsvc
