// The service's request handler over the owners of its resources: the kill switch (Protection),
// the tunnel with its adapter lock (Tunnel), the update-block lease (UpdateBlock), the
// self-update (SelfUpdate) and the repair (Repair), each with its own lock. The kill switch and
// the tunnel each belong to the connection that asked for them, with a generation per resource:
// when that connection ends, the resource is given back 45 s later unless something else has
// changed it meanwhile. The update-block lease belongs to no connection.
//
// The server keeps one table of operations: what each reads of a request, which owned resources
// it touches (the owner rule each owner checks under its own lock), and its handler; and the one
// rule across resources: a self-update only while nothing is held and no work that would hold
// something is in progress, and no such work while it is under way.
//
// Lock order: the adapter lock; the tunnel's; the kill switch's; the update block's; the core
// log's and the service log's innermost. Each is taken alone or after those before it, never
// after one that follows it. The self-update's lock is taken alone or before the update block's.
// Answers read whether a kill switch is armed and a tunnel runs without a lock, so a status never
// waits behind a kill switch being built or a core being stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "brand/brand.h"
#include "core/files.h"
#include "guardsvc/killswitches.h"
#include "guardsvc/peer.h"
#include "guardsvc/protection.h"
#include "guardsvc/protocol.h"
#include "guardsvc/repair.h"
#include "guardsvc/selfupdate.h"
#include "guardsvc/servicelog.h"
#include "guardsvc/tunnel.h"
#include "guardsvc/updateblock.h"
#include "update/feed.h"
#include "util/clock.h"
#include "util/tasks.h"

namespace tw::guardsvc {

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

// The request members an operation reads; the others are cleared before its handler runs.
enum Fields : unsigned {
  kReadsNothing = 0,
  kPath = 1u << 0,
  kVersion = 1u << 1,
  kSig = 1u << 2,
  kCursor = 1u << 3,
  kDry = 1u << 4,
  kApps = 1u << 5,
  kAllowLan = 1u << 6,
  kTun = 1u << 7,
  kTtl = 1u << 8,
  kUpdateToken = 1u << 9,
  kConfig = 1u << 10,
  kPort = 1u << 11,
  kLogKey = 1u << 12,
};
// The request with only the fields kept (and its op).
Request OnlyFields(Request req, unsigned fields);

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

  // The start-up clean-up of interfaces left by an earlier run.
  void sweepLeftovers() { tunnel_.sweepLeftovers(); }
  std::string activeAdapter() const { return tunnel_.activeAdapter(); }

  // One operation of the protocol.
  struct Operation {
    std::string_view name;
    unsigned reads;             // Fields
    unsigned touches;           // Owned: the owner rule
    const char* whileUpdating;  // the refusal of its work during a self-update; null: none
    Status (Server::*run)(const Operation& op, const Claim& claim, const Request& req, Response& r);
  };
  // The operation of that name, compared exactly; null for none.
  static const Operation* Find(std::string_view name);

 private:
  Response prepared() const;
  void finish(Response& r);
  void run(const Peer& peer, Request req, Response& r);

  Status ping(const Operation&, const Claim&, const Request&, Response&);
  Status enable(const Operation& op, const Claim& claim, const Request& req, Response&);
  Status disable(const Operation&, const Claim& claim, const Request&, Response&);
  Status tunStart(const Operation& op, const Claim& claim, const Request& req, Response&);
  Status tunStop(const Operation&, const Claim& claim, const Request&, Response&);
  Status tunWait(const Operation&, const Claim&, const Request&, Response& r);
  Status tunLog(const Operation&, const Claim&, const Request& req, Response& r);
  Status blockBegin(const Operation& op, const Claim& claim, const Request& req, Response&);
  Status blockEnd(const Operation&, const Claim&, const Request& req, Response&);
  Status update(const Operation&, const Claim&, const Request& req, Response&);
  Status repair(const Operation&, const Claim& claim, const Request& req, Response& r);

  // The tunnel's and the kill switch's locks, in their order, for a request that touches both.
  struct Held {
    Tunnel::Hold tunnel;
    Protection::Hold protection;
    // The claim's owner rule on both.
    Status check(const Claim& claim) const;
  };
  // The service's own core executable, unpacked.
  Result<std::string> coreExe();
  // With the tunnel rule set, the service's own core is one of the programs let through.
  Status withCore(killswitch::Policy& policy);
  // A kill switch of the policy, with a running tunnel let through it for the tunnel rule set.
  Result<std::unique_ptr<KillSwitch>> build(const killswitch::Policy& policy, const Held& held);
  // Whether anything is held: a kill switch, a lease or a tunnel.
  bool holds();

  const ServerOptions o_;
  const std::shared_ptr<TimeSource> clock_;
  TaskGroup tasks_;  // timers, tunnel tasks and the exit after a self-update
  SelfUpdate selfUpdate_;
  Protection protection_;
  UpdateBlock updateBlock_;
  Tunnel tunnel_;
  Repair repair_;
};

}  // namespace tw::guardsvc
