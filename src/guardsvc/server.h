// The service's state and its request handler. The kill switch and the tunnel each belong to the
// connection that asked for them, with a generation per resource: when that connection ends,
// the resource is given back 45 s later unless something else has changed it meanwhile. The
// update-block lease belongs to no connection.
//
// Lock order: the adapter lock (tunnel starts, adapter sweeps) before the state lock; the update
// block's lock only inside the state lock or alone; the core log's and the service log's locks
// innermost.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "brand/brand.h"
#include "core/files.h"
#include "guardsvc/corelog.h"
#include "guardsvc/killswitches.h"
#include "guardsvc/protocol.h"
#include "guardsvc/servicelog.h"
#include "guardsvc/tunnel.h"
#include "guardsvc/updateblock.h"
#include "update/feed.h"
#include "util/clock.h"
#include "util/tasks.h"

namespace tw::guardsvc {

class Report;

inline constexpr Clock::duration kOwnerGrace = std::chrono::seconds(45);
inline constexpr Clock::duration kExitDelay = std::chrono::milliseconds(400);
inline constexpr Clock::duration kLeftoverDelay = std::chrono::seconds(20);

// Who is on the other end of a connection, as the kernel vouched for it at connect time.
struct Peer {
  uint64_t id = 0;  // unique for the service's run
  uint32_t uid = 0;
  int pid = 0;
};

// One client connection as the handler sees it.
class Connection {
 public:
  enum class Read { Line, End, TooLong };
  virtual ~Connection() = default;
  virtual const Peer& peer() const = 0;
  // The next line without its LF. End when the client closed or a read failed (bytes after the
  // last LF are dropped); TooLong when a line passes kMaxLine.
  virtual Read readLine(std::string& line) = 0;
  // Writes the line and a LF; false when the write failed.
  virtual bool writeLine(std::string_view line) = 0;
};

// Another user's resource while its owner holds it: root may always act, the owner's own user
// too (a reconnecting client, a second window of the same session).
inline bool foreign(const std::optional<Peer>& owner, const Peer& peer) {
  return owner && peer.uid != 0 && owner->uid != peer.uid;
}

struct ServerOptions {
  std::string version;
  brand::Passport edition = brand::Current();
  std::shared_ptr<TimeSource> clock;  // the real clock when null
  std::shared_ptr<KillSwitches> killSwitches;
  std::shared_ptr<core::Files> coreFiles;  // the service's own core
  ServiceLog* log = nullptr;               // must outlive the server
  update::Feed feed;                       // the channel and key of the self-update
  std::string imagePath;                   // the service executable a self-update replaces
  std::string adapterChoice;               // as loaded from "adapter.txt"
  std::function<void(int code)> exit;      // ends the process after a self-update; _exit if empty
};

class Server {
 public:
  explicit Server(ServerOptions options);
  // Stops what the service holds and waits for its timers.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Answers the connection's requests in order until it ends, then starts the grace of what it
  // owns.
  void handle(Connection& conn);
  // The answer to one request line.
  Response answer(const Peer& peer, std::string_view line);
  // The service's stop: the tunnel stopped, the kill switch disarmed, the lease closed.
  void stop();

  // The start-up clean-up: a while after the service started, interfaces of the edition's names
  // that no tunnel of this run holds are removed as left-overs of an earlier run.
  void sweepLeftovers();

  // The adapter name in force: the edition's alternative name when chosen, else its main name.
  std::string activeAdapter() const;

 private:
  // One operation of the protocol and its handler.
  struct Operation {
    std::string_view name;
    Status (*run)(Server& server, const Peer& peer, const Request& req, Response& r);
  };
  static const Operation* find(std::string_view op);

  Response prepared() const;
  void finish(Response& r);
  void run(const Peer& peer, const Request& req, Response& r);
  Status enable(const Peer& peer, const Request& req);
  Status disable(const Peer& peer);
  Status beginUpdateBlock(const Peer& peer, const Request& req);
  Status selfUpdate(const Request& req);
  // Checks the owner of the tunnel under the adapter lock, so it sees a start under way too.
  Status runRepair(const Peer& peer, bool dry, Response& r);
  void reportFacts(Report& report);
  void repairAdapters(Report& report);
  // Brings a test interface of the name up with the probe configuration; true when it came up.
  bool probeAdapter(const std::string& name, Report& report);
  // The name in force from now on, kept in "adapter.txt" for later runs.
  void saveAdapterChoice(const std::string& name);
  Status startTun(const Peer& peer, const Request& req);
  // One start attempt: the core started and ready, or why not.
  Result<std::unique_ptr<core::Process>> tryTun(int attempt, const std::string& config,
                                                const Request& req, uint64_t gen);
  Status awaitTun(core::Process& p, int port, uint64_t gen);
  Status adoptTun(const Peer& peer, std::unique_ptr<core::Process> p, std::vector<std::string> dns,
                  uint64_t gen);
  Status failTun(int attempt, core::Process& p, Error e, uint64_t gen);
  bool startCancelled(uint64_t gen) const;
  void superviseTun(const Context& ctx, std::shared_ptr<TunProc> me);
  void sweepAdapter(uint64_t gen);
  Status stopTun(const Peer& peer);
  Status waitTun(Response& r);
  void release(const Peer& peer);

  void disableLocked();
  void stopTunLocked();
  Status permitTunLocked(KillSwitch& filter);
  Result<std::string> coreExe();
  Status refuse(Error e);
  void log(std::string_view message);

  const ServerOptions o_;
  const std::shared_ptr<TimeSource> clock_;

  mutable std::mutex mu_;  // the state lock: guards everything below but the update block
  std::unique_ptr<KillSwitch> filter_;
  bool filterTun_ = false;
  std::optional<Peer> owner_;
  uint64_t gen_ = 0;
  std::shared_ptr<TunProc> tun_;
  std::unique_ptr<TunResolver> resolver_;
  std::optional<Peer> tunOwner_;
  uint64_t tunGen_ = 0;
  int tunStarting_ = 0;
  bool updating_ = false;

  // Held for a whole tunnel start and around every adapter sweep, before the state lock.
  std::mutex adapterMu_;
  mutable std::mutex choiceMu_;  // innermost: the adapter name in force
  std::string adapterChoice_;

  CoreLog coreLog_;
  TaskGroup tasks_;  // timers and the exit after a self-update
  UpdateBlock updateBlock_{*clock_, tasks_};
  // One of each kind is enough: a newer one of a kind is only made after the generation moved,
  // which leaves the older one nothing to do.
  Timer ttlTimer_, graceTimer_, tunGraceTimer_, leftoverTimer_;
};

}  // namespace tw::guardsvc
