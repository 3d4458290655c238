// The routing-pack catalogue kept current: the catalogue stored in the data folder restored at
// start, the maker's mirrors asked once a day in the background (and at once when the user asks),
// a newer catalogue tested by the core before it replaces the packs in force, and the state of
// the refresh ("routesSync", "route-sync.json") for the interface.
//
// A catalogue is adopted only when its signature verifies, its content is valid, its version is
// strictly above the one in force and the core accepts its rules; in every other case the packs
// in force and the stored catalogue stay as they were.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capability.h"
#include "engine/links.h"
#include "engine/mutex.h"
#include "probe/probe.h"
#include "routes/catalog.h"
#include "routes/routes.h"
#include "util/context.h"
#include "util/http.h"
#include "util/result.h"
#include "util/tasks.h"

namespace tw::engine {

class Hub;

// The build's mirror list: base addresses separated by commas (empty in a development build).
std::string_view BuildMirrors();
// The catalogue address of every mirror of the list: trimmed, trailing "/" removed, empty
// entries dropped, "/routes.json" appended.
std::vector<std::string> routeCatalogURLs(std::string_view mirrors);

// A mirror that publishes no catalogue (404): not a failure.
Error errNotPublished();
bool isNotPublished(const Error& e);
// The user's message about a failed check.
std::string humanRoutesError(const Error& e);

// Lets the core test a catalogue's conditions; a rejection gives the core's complaint, a test
// that cannot run gives none.
using RuleTest = std::function<std::optional<routes::LineError>(
    const Context&, const std::vector<routes::Condition>&)>;

struct RouteSyncOptions {
  std::string mirrors;  // as BuildMirrors
  routes::VerifyKey key = routes::BuildKey();
  std::string cachePath;  // "route-packs.json": the adopted envelope as the mirror sent it
  std::string statePath;  // "route-sync.json": the state, never busy
};

class RouteSync final : public Capability {
 public:
  // The endpoints, packs and connector must outlive it. Without a test (no carried core to test
  // with) every catalogue is accepted; the connector reconnects a connection whose rules changed.
  RouteSync(Hub& hub, const probe::Endpoints& endpoints, routes::ActivePacks& packs,
            RouteSyncOptions options, std::optional<RuleTest> test, Connector& connector);
  void shutdown() override;

  // At start, before the loop: the state and the catalogue from the data folder (the catalogue
  // verified again). Sends nothing.
  void Load();
  // A copy of the state with the version in force.
  routes::SyncState State() const;
  // One check; returns the state it ended with, or at once the busy state when a check runs.
  // With reconnect, an adoption that changes the rules of a running connection reconnects it.
  routes::SyncState Sync(const Context& ctx, bool reconnect);
  // 20 s after it starts, then hourly: a check when the last one is 24 hours old. Runs until
  // the context ends or the engine shuts down.
  void Loop(const Context& ctx);

  // ---- The steps, for the tests.
  struct Fetched {
    std::string raw;
    routes::Catalog catalog;
  };
  // Every mirror in parallel, 16 s in all: the highest version of those that verified.
  Result<Fetched> fetch(const Context& ctx);

 private:
  Result<Fetched> fetchFrom(const Context& ctx,
                            const std::vector<std::unique_ptr<http::Client>>& clients,
                            const std::string& url) const;
  std::vector<std::unique_ptr<http::Client>> clients() const;
  // The adoption of a newer catalogue: the packs, the stored envelope, the reconnect.
  routes::SyncState adopt(const Fetched& fresh, bool reconnect, int64_t now);
  // Applies the edit under the state lock, then stores the state (unless busy) and sends it.
  routes::SyncState edit(const std::function<void(routes::SyncState&)>& change);

  Hub& hub_;
  const probe::Endpoints& endpoints_;
  routes::ActivePacks& packs_;
  const RouteSyncOptions options_;
  const std::optional<RuleTest> test_;
  Connector& connector_;

  // Held for a whole check and only ever tried; an outer lock like the ping sweep's, so the
  // check's "routesSync" events go out under it (never under mu_).
  std::mutex refresh_;
  mutable Mutex mu_;
  routes::SyncState state_;  // under mu_
  TaskGroup tasks_;
};

}  // namespace tw::engine
