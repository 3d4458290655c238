// The small interfaces through which one capability reaches another. Each capability takes the
// ones it calls by reference in its constructor, so a capability cannot be built with a link
// missing; the engine hands over the capabilities (or the adapters of engine.cpp) that
// implement them, a capability's own tests hand over stand-ins. docs/architecture.md draws who
// calls whom.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "engine/servers.h"
#include "util/context.h"
#include "util/result.h"

namespace tw::engine {

// Moves ping results from old server keys to new ones (the ping table, for a refresh that
// rekeyed servers).
class PingMoves {
 public:
  virtual ~PingMoves() = default;
  virtual void movePings(const std::map<std::string, std::string>& moves) = 0;
};

// Ends the connection as the user's disconnect does: blocks until the core, the tunnel, the
// proxy and the kill switch are gone, then publishes "disconnected".
class ConnectionEnder {
 public:
  virtual ~ConnectionEnder() = default;
  virtual void disconnect() = 0;
};

// Connects to the server with the key, as the user's connect does; returns at once.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual void connect(const std::string& key) = 0;
};

// The configuration of a connection's core, through the whole pipeline.
class ConfigSource {
 public:
  virtual ~ConfigSource() = default;
  struct Config {
    std::string text;
    // Routing rules with hit tags were written: hit counting is on for this configuration.
    bool routed = false;
  };
  virtual Result<Config> buildConfig(int64_t socks, int64_t http, int64_t metrics,
                                     const indexed& server) = 0;
};

// What watches the connection's own core: each new configuration, and every line its core writes.
class CoreObserver {
 public:
  virtual ~CoreObserver() = default;
  // A new configuration runs; routed says whether its rules count hits.
  virtual void startSession(std::string_view config, bool balancerDebug, bool routed) = 0;
  virtual void onCoreLine(std::string_view line) = 0;
};

// The traffic loop of a connected connection, on a task of its own; ends with the context or
// when the generation moves on.
class TrafficLoop {
 public:
  virtual ~TrafficLoop() = default;
  virtual void trafficLoop(const Context& ctx, uint64_t gen) = 0;
};

}  // namespace tw::engine
