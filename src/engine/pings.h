// Pings: each measures one server through a private probe core on a loopback port of its own,
// without touching the connection. The capability keeps the ping table ("pings.json", saved a
// while after the last change), pings lists four servers at a time for the other capabilities,
// and runs the interface's sweeps with the events "ping", "pings" and "pinging".
//
// Locks: the sweep lock (an outer lock, engine.h) is taken before the table's own; "pinging",
// the events of CancelPing and the "ping" of an interface sweep go out under the sweep lock,
// the other events after every lock is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/process.h"
#include "engine/capability.h"
#include "engine/hub.h"
#include "engine/keycache.h"
#include "engine/links.h"
#include "engine/mutex.h"
#include "engine/ping_result.h"
#include "engine/servers.h"
#include "probe/probe.h"
#include "store/store.h"
#include "util/context.h"
#include "util/tasks.h"

namespace tw::engine {

// The loopback ports of probe cores: candidates from first to first + count - 1 taken in turn
// from a rotating counter (the first handed out being first + 1), skipping ports something
// answers on; when every candidate answers, the first free port from overflow.
struct PingPorts {
  int first = 12080;
  int count = 800;
  int overflow = 12880;
};

class Pings final : public Capability, public PingMoves {
 public:
  // Loads the table from tablePath (empty: "pings.json" in the data folder). The server keys
  // come from the engine's key cache; it, the core files and the endpoints must outlive the
  // capability.
  Pings(Hub& hub, store::Store& store, KeyCache& keys, core::Files& files,
        const probe::Endpoints& endpoints, PingPorts ports = {}, std::string tablePath = "");
  // Cancels the interface sweep (as CancelPing) and waits for every task; once.
  void shutdown() override;

  // A copy of the table.
  PingTable Table() const;
  // Stores the result, sends "ping" and saves soon.
  void setPing(const std::string& key, const PingResult& res);
  // Moves each old key's entry to its new key (replacing what is there); then sends "pings" and
  // saves soon, also when nothing moved.
  void movePings(const std::map<std::string, std::string>& moves) override;
  // Marks the servers pending (a server without an entry gets a zero one) and sends "pings".
  void markPending(const std::vector<indexed>& list);
  void clearPendingPings();

  int nextPingPort();
  // One ping of up to n samples (one for an xdns server), looking up the exit when asked.
  // Never fails as a call: a failure is a result with Error set. Cancelling the context stops
  // its core at once.
  candidate pingServer(const Context& ctx, const indexed& it, int n, bool exit);
  // Pings the list four at a time and hands each outcome to onResult, from up to four tasks at
  // once, in the order the pings end; returns when every started ping and its callback ended.
  // Servers not yet started when the context ends are passed over.
  void sweepExit(const Context& ctx, const std::vector<indexed>& list, int n, bool exit,
                 const std::function<void(const candidate&)>& onResult);

  // The interface's sweeps: every server (url empty) or those of the subscription with exactly
  // that address. A loud sweep replaces any running one; a quiet one starts only when none runs.
  void PingAll(const std::string& url);
  bool PingQuiet(const std::string& url);
  // A quiet sweep of the subscription that holds the selected server (or the first server).
  bool PingSelectedQuiet();
  void CancelPing();

  std::string pingsFile() const { return tablePath_; }

 private:
  struct Sweep {
    Context ctx;
    bool quiet = false;
  };

  std::vector<indexed> serversOf(const std::string& url) const;
  bool startPing(std::vector<indexed> list, bool quiet);
  void runSweep(const std::shared_ptr<Sweep>& sweep, const std::vector<indexed>& list);
  // The probe core's part of a ping, from a written configuration to the exit lookup.
  void measure(const Context& ctx, const core::Process& core, const indexed& it, int port, int n,
               bool exit, PingResult& r);
  void loadPings();
  void savePingsSoon();
  void savePings();
  // Sends "pings" with the table's text, made from the table itself under the lock: a copy of
  // ten thousand results first would be megabytes more at the sweep's peak.
  void sendTable();

  Hub& hub_;
  store::Store& store_;
  KeyCache& keys_;
  core::Files& files_;
  const probe::Endpoints& endpoints_;
  const PingPorts ports_;
  const std::string tablePath_;
  std::atomic<int64_t> portCounter_{0};
  std::atomic<bool> pingSave_{false};
  std::mutex writeMu_;  // one table write at a time, in the order they were scheduled

  std::mutex sweepMu_;            // the ping sweep lock (outer)
  std::shared_ptr<Sweep> sweep_;  // the registered interface sweep; under sweepMu_

  mutable Mutex mu_;  // innermost
  PingTable table_;   // under mu_
  TextPool texts_;    // under mu_: the texts of the table's results
  std::once_flag down_;
  TaskGroup tasks_;
};

}  // namespace tw::engine
