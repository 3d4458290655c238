/*
 * Talks to the helper service over a local socket, one request line and one answer line at a time.
 * Commands share one lasting connection, opened on demand and used under mu_; log reading has a
 * second one under logMu_, while one-shot pings, the tunnel watch, repair and update blocks open
 * their own, so a slow command does not hold them up. The short locks for the live connection and
 * the known facts are taken inside these, never around them. StartTun() sets the key with which
 * TunLog() opens the log lines.
 */
#include "guardclient/client.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "guardclient/tunlog.h"
#include "util/random.h"
#include "util/text.h"

namespace tw::guardclient {

namespace {

constexpr const char* kStoppedAnswering = "служба-помощник перестала отвечать";
constexpr const char* kNewVersionSilent = "служба обновила файл, но новая версия пока не ответила";
constexpr const char* kRepairUnreachable = "помощник Windows не отвечает";
constexpr const char* kRepairDropped = "помощник Windows оборвал связь во время ремонта";
constexpr const char* kNoOwnPath = "не удалось узнать путь программы";
constexpr const char* kUndecodableAnswer = "служба-помощник прислала непонятный ответ";

// Writes the request and reads one answer on an open connection. A transport failure leaves no
// response; a refusal leaves both the response and the service's text.
Exchange exchange(GuardPipe& pipe, const Request& req, Clock::duration limit) {
  // One deadline covers the write and the read together. It is lifted once the answer is in, so a
  // kept connection does not carry it into idle time; the paths that leave it set return no
  // response, and the connection is then dropped.
  pipe.setDeadline(Clock::now() + limit);
  if (auto st = pipe.writeLine(guardsvc::EncodeRequest(req)); !st.ok())
    return {std::nullopt, st.error()};
  auto line = pipe.readLine();
  if (!line.ok()) return {std::nullopt, line.error()};
  pipe.setDeadline(std::nullopt);
  auto r = guardsvc::DecodeResponse(*line);
  if (!r) return {std::nullopt, Error(kUndecodableAnswer)};
  if (!r->ok) return {r, Error(r->error)};
  return {r, okStatus()};
}

Request op(const char* name) {
  Request r;
  r.op = name;
  return r;
}

// 128 random bits as 26 characters of Base32 without padding.
std::string newToken() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  const std::string bytes = randomBytes(16);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    // The shift may push old high bits out of acc, but no more than 12 low bits are ever waiting.
    // 16 bytes give 25 full characters from 125 bits; the last 3 bits are padded with two zeros
    // into the 26th.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(acc >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (5 - bits)) & 31]);
  return out;
}

}  // namespace

Exchange CallPipe(const std::string& path, uint32_t ownerUid, Clock::duration openLimit,
                  Clock::duration limit, const Request& req) {
  auto pipe = GuardPipe::Open(path, ownerUid, openLimit);
  if (!pipe.ok()) return {std::nullopt, pipe.error()};
  return exchange(**pipe, req, limit);
}

ClientOptions ApplicationClientOptions(std::shared_ptr<ServiceManager> manager) {
  ClientOptions o;
  o.socketPath = o.edition.PipeName;
  o.manager = std::move(manager);
  o.allowLan = true;
  int64_t ttl = 0;
  if (const char* v = std::getenv("TARNWICK_GUARD_TTL"); v && parseInt64(v, &ttl)) o.testTtl = ttl;
  return o;
}

Client::Client(ClientOptions options) : o_(std::move(options)) {}

Client::~Client() {
  // Cancelling comes first: a watch's read has no deadline and the cancel is what aborts it, so
  // waiting alone could block until the tunnel died.
  watches_.cancel();
  watches_.wait();
}

std::string Client::selfPath() const {
  return o_.selfPath.empty() ? OwnExecutable().valueOr("") : o_.selfPath;
}

void Client::forget() {
  conn_.reset();
}

// Call with mu_ held. live_ shares the connection for the length of the exchange so that a cancel
// can abort it without mu_. A missing response drops the connection and the next call opens a new
// one; a refusal keeps it.
Exchange Client::call(const Request& req, Clock::duration limit) {
  if (!conn_) {
    auto pipe = GuardPipe::Open(o_.socketPath, o_.ownerUid, ClientLimits::kOpen);
    if (!pipe.ok()) return {std::nullopt, pipe.error()};
    conn_ = std::move(*pipe);
  }
  {
    std::lock_guard lock(liveMu_);
    live_ = conn_;
  }
  Exchange e = exchange(*conn_, req, limit);
  {
    std::lock_guard lock(liveMu_);
    live_.reset();
  }
  if (!e.response) {
    forget();
    return e;
  }
  if (!e.response->adapter.empty()) {
    std::lock_guard lock(factsMu_);
    adapter_ = e.response->adapter;
  }
  return e;
}

Exchange Client::pingOnce() const {
  return CallPipe(o_.socketPath, o_.ownerUid, ClientLimits::kOpen, ClientLimits::kPing, op("ping"));
}

void Client::remember(const Response& r) {
  proto_ = r.proto;
  std::lock_guard lock(factsMu_);
  version_ = r.version;
  adapter_ = r.adapter;
}

GuardStatus Client::Status() {
  Exchange e;
  // If another command holds the connection, a separate ping is sent instead of waiting behind it;
  // a tunnel start may keep mu_ for long.
  if (std::unique_lock lock(mu_, std::try_to_lock); lock.owns_lock())
    e = call(op("ping"), ClientLimits::kCommand);
  else
    e = pingOnce();
  if (!e.status.ok() || !e.response) return {};
  remember(*e.response);
  return {true, e.response->proto > 2};
}

bool Client::Available() {
  const GuardStatus s = Status();
  return s.answered && s.compatible;
}

GuardInfo Client::Info() const {
  std::lock_guard lock(factsMu_);
  return {version_, proto_};
}

bool Client::Ready(const Context& ctx, const std::function<void()>& waiting) {
  const auto deadline = Clock::now() + ClientLimits::kReady;
  bool told = false;
  for (;;) {
    // An answer ends the wait at once, with false for an incompatible service. The ping comes
    // before the deadline test, so it is tried at least once.
    if (const GuardStatus s = Status(); s.answered) return s.compatible;
    if (!o_.manager) return false;
    const ServiceState state = o_.manager->state();
    if (!state.installed) return false;
    if (!state.running) o_.manager->tryStart();
    if (waiting && !told) {
      told = true;
      waiting();
    }
    if (Clock::now() >= deadline) return false;
    if (!ctx.sleep(ClientLimits::kRetry)) return false;
  }
}

tw::Status Client::Enable(const std::vector<std::string>& programs, bool tunProfile) {
  const std::string self = selfPath();
  std::lock_guard lock(mu_);
  Request r = op("enable");
  r.apps = programs;
  r.apps.push_back(self);
  if (const char* allow = std::getenv("TARNWICK_GUARD_ALLOW"))
    for (std::string& part : split(allow, ";"))
      if (!part.empty()) r.apps.push_back(std::move(part));
  r.allowLan = o_.allowLan;
  r.tun = tunProfile;
  r.ttl = o_.testTtl;
  return call(r, ClientLimits::kCommand).status;
}

tw::Status Client::Disable() {
  std::lock_guard lock(mu_);
  Exchange e = call(op("disable"), ClientLimits::kCommand);
  // call() leaves conn_ empty when no answer came. Without a connection the service has nothing to
  // hold for this client, so that counts as done, while a refusal is still returned.
  if (!conn_) return okStatus();
  // Nothing left for the connection to own: let it go, so the service forgets this client.
  if (e.response && !e.response->tun) forget();
  return e.status;
}

tw::Status Client::StopTun() {
  std::lock_guard lock(mu_);
  Exchange e = call(op("tun-stop"), ClientLimits::kCommand);
  return conn_ ? e.status : okStatus();
}

tw::Status Client::StartTun(const Context& ctx, const std::string& config, int64_t socksPort) {
  std::lock_guard lock(mu_);
  // Only liveMu_ is taken here, never mu_, so the cancel reaches the exchange that holds mu_.
  auto abort = ctx.onCancel([this] {
    std::lock_guard l(liveMu_);
    if (live_) live_->abort();
  });
  // A new key for each start, stored before the request goes out, so that a TunLog() running
  // alongside can already open the first lines of the new core.
  const NewKey key = NewLogKey();
  {
    std::lock_guard l(factsMu_);
    logKey_ = key.bytes;
  }
  Request r = op("tun-start");
  r.config = config;
  r.port = socksPort;
  r.logKey = key.base64;
  Exchange e = call(r, ClientLimits::kTunStart);
  if (ctx.done()) return ctx.err();
  return e.status;
}

std::string Client::TunAdapter() {
  const brand::Passport& p = o_.edition;
  {
    std::lock_guard lock(factsMu_);
    // A reported name is taken only if it is one of the two known ones. Otherwise the protocol
    // decides: 1 to 3 give the legacy name, 4 and up the current one, as does 0.
    if (adapter_ == p.TunAdapter || adapter_ == p.TunAdapterAlt) return adapter_;
  }
  const int proto = proto_;
  return proto >= 1 && proto <= 3 ? p.TunAdapterLegacy : p.TunAdapter;
}

Result<engine::TunLogChunk> Client::TunLog(int64_t cursor) {
  std::lock_guard lock(logMu_);
  if (!logConn_) {
    auto pipe = GuardPipe::Open(o_.socketPath, o_.ownerUid, ClientLimits::kOpen);
    if (!pipe.ok()) return pipe.error();
    logConn_ = std::move(*pipe);
  }
  Request r = op("tun-log");
  r.cursor = cursor;
  Exchange e = exchange(*logConn_, r, ClientLimits::kPing);
  if (!e.response) logConn_.reset();
  if (!e.status.ok()) return e.status.error();
  std::string key;
  {
    std::lock_guard l(factsMu_);
    key = logKey_;
  }
  return engine::TunLogChunk{OpenLines(key, std::move(e.response->lines)), e.response->cursor};
}

engine::TunNotices Client::WatchTun(const Context& ctx) {
  auto notices = std::make_shared<Channel<std::string>>(1);
  auto pipe = GuardPipe::Open(o_.socketPath, o_.ownerUid, ClientLimits::kOpen);
  // A watch that could not be made returns a queue that is closed and empty, which the reader can
  // tell from a notice of death.
  if (!pipe.ok() || !(*pipe)->writeLine(guardsvc::EncodeRequest(op("tun-wait"))).ok()) {
    notices->close();
    return notices;
  }
  watches_.spawn([ctx, notices, conn = std::move(*pipe)](const Context& group) {
    // Either end closes the connection under the read, which has no deadline: the service
    // answers when the tunnel core exits.
    auto a = ctx.onCancel([&conn] { conn->abort(); });
    auto b = group.onCancel([&conn] { conn->abort(); });
    auto line = conn->readLine();
    // After a cancel the read fails because of the abort above, so no notice is sent. Otherwise a
    // lost connection is reported like a death of the tunnel, while an answer without died just
    // closes the queue.
    if (!ctx.done() && !group.done()) {
      if (!line.ok()) {
        notices->trySend(kStoppedAnswering);
      } else if (auto r = guardsvc::DecodeResponse(*line); r && r->died) {
        notices->trySend(r->reason);
      }
    }
    notices->close();
  });
  return notices;
}

tw::Status Client::SelfUpdate(const std::string& path, const std::string& version,
                              const std::string& sig) {
  {
    std::lock_guard lock(mu_);
    Request r = op("update");
    r.path = path;
    r.version = version;
    r.sig = sig;
    Exchange e = call(r, ClientLimits::kCommand);
    // A service that took the update restarts, and this connection dies with it.
    forget();
    if (!e.status.ok()) return e.status;
  }
  // mu_ is free again here, so other commands can run while the new version comes up. An answer
  // from another version does not end the loop, and silence makes it try to start the service.
  const auto deadline = Clock::now() + ClientLimits::kSelfUpdate;
  const Context wait = watches_.context();
  while (Clock::now() < deadline) {
    if (!wait.sleep(ClientLimits::kRetry)) break;
    Exchange e = pingOnce();
    if (!e.response) {
      if (o_.manager) o_.manager->tryStart();
      continue;
    }
    remember(*e.response);
    if (e.response->version == version) return okStatus();
  }
  return Error(kNewVersionSilent);
}

UpdateBlockGrant Client::BeginUpdateBlock(const std::string& coreExe, bool tunProfile) {
  Exchange ping = pingOnce();
  if (!ping.response) {
    // Silence is an error if the service was earlier seen to speak protocol 9 or later. Otherwise
    // the grant is empty and without an error, the same as for a service that answers with 8 or
    // below.
    if (proto_ > 8) return {"", ping.status.error()};
    return {};
  }
  if (ping.response->proto <= 8) return {};
  proto_ = ping.response->proto;
  std::string self = selfPath();
  if (self.empty()) return {"", Error(kNoOwnPath)};
  std::error_code ec;
  if (auto resolved = std::filesystem::canonical(self, ec); !ec) self = resolved.string();
  Request r = op("update-block-begin");
  r.updateToken = newToken();
  r.apps = {coreExe, self};
  r.allowLan = o_.allowLan;
  r.tun = tunProfile;
  Exchange e = CallPipe(o_.socketPath, o_.ownerUid, ClientLimits::kOpen, ClientLimits::kPing, r);
  // A refusal means no block was granted, so no token is returned. Without an answer the block may
  // still have been set, so the token goes back with the error and the caller can end it.
  if (e.response && !e.status.ok()) return {"", e.status.error()};
  if (!e.status.ok()) return {r.updateToken, e.status.error()};
  return {r.updateToken, std::nullopt};
}

tw::Status Client::EndUpdateBlock(const std::string& token) {
  if (token.empty()) return okStatus();
  Request r = op("update-block-end");
  r.updateToken = token;
  return CallPipe(o_.socketPath, o_.ownerUid, ClientLimits::kOpen, ClientLimits::kPing, r).status;
}

Result<std::string> Client::Repair() {
  auto pipe =
      GuardPipe::Open(o_.socketPath, o_.ownerUid, ClientLimits::kRepairOpen, size_t(1) << 20);
  if (!pipe.ok()) return pipe.error().wrap(kRepairUnreachable);
  GuardPipe& conn = **pipe;
  conn.setDeadline(Clock::now() + ClientLimits::kRepair);
  TW_TRY(conn.writeLine(guardsvc::EncodeRequest(op("repair"))));
  auto line = conn.readLine();
  if (!line.ok()) return line.error().wrap(kRepairDropped);
  auto r = guardsvc::DecodeResponse(*line);
  if (!r) return Error(kUndecodableAnswer);
  if (!r->ok) return Error(r->error);
  return r->log;
}

ProbeResult Client::Probe(const std::string& socketPath, uint32_t ownerUid) {
  Exchange e =
      CallPipe(socketPath, ownerUid, ClientLimits::kProbeOpen, ClientLimits::kProbe, op("ping"));
  // Silence and a refusal both give the default result, so a caller cannot tell them apart.
  if (!e.status.ok() || !e.response) return {};
  return {e.response->active, e.response->tun, true};
}

}  // namespace tw::guardclient
