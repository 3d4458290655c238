#include "engine/pings.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "appdir/appdir.h"
#include "util/file.h"

namespace tw::engine {

namespace {

constexpr auto kSaveDelay = std::chrono::seconds(3);
constexpr int kSweepSamples = 4;

std::string defaultTablePath() {
  return appdir::Dir() + "/pings.json";
}

}  // namespace

Pings::Pings(Hub& hub, store::Store& store, KeyCache& keys, core::Files& files,
             const probe::Endpoints& endpoints, PingPorts ports, std::string tablePath)
    : hub_(hub),
      store_(store),
      keys_(keys),
      files_(files),
      endpoints_(endpoints),
      ports_(ports),
      tablePath_(tablePath.empty() ? defaultTablePath() : std::move(tablePath)) {
  loadPings();
}

void Pings::shutdown() {
  std::call_once(down_, [this] {
    CancelPing();
    tasks_.cancel();
    tasks_.wait();
  });
}

PingTable Pings::Table() const {
  std::lock_guard l(mu_);
  return table_;
}

// The table goes out as its text, never as its tree, which a sweep's ten thousand pending
// results would make some 6 MB. A result's numbers are whole numbers, which always encode.
void Pings::sendTable() {
  auto table = [&] {
    std::lock_guard l(mu_);
    return EncodedTable(table_);
  }();
  if (table) hub_.emit("pings", *table);
}

void Pings::setPing(const std::string& key, const PingResult& res) {
  {
    std::lock_guard l(mu_);
    table_.insert_or_assign(key, texts_.share(res));
  }
  hub_.emit("ping", ojson::Object{{"key", key}, {"result", ToJson(res)}});
  savePingsSoon();
}

void Pings::movePings(const std::map<std::string, std::string>& moves) {
  {
    std::lock_guard l(mu_);
    for (const auto& [from, to] : moves) {
      auto it = table_.find(from);
      if (it == table_.end()) continue;
      PingResult moved = std::move(it->second);
      table_.erase(it);
      table_.insert_or_assign(to, std::move(moved));
    }
  }
  sendTable();
  savePingsSoon();
}

void Pings::markPending(const std::vector<indexed>& list) {
  {
    std::lock_guard l(mu_);
    for (const auto& it : list) table_[it.key].Pending = true;
  }
  sendTable();
}

void Pings::clearPendingPings() {
  std::lock_guard l(mu_);
  for (auto& [key, r] : table_) r.Pending = false;
}

void Pings::loadPings() {
  auto bytes = tryReadFile(tablePath_);
  if (!bytes) return;
  auto table = PingTableFromJson(*bytes);
  if (!table) return;
  std::lock_guard l(mu_);
  for (auto& [key, r] : *table) {
    r.Pending = false;
    r = texts_.share(std::move(r));
  }
  table_ = std::move(*table);
}

void Pings::savePingsSoon() {
  bool idle = false;
  if (!pingSave_.compare_exchange_strong(idle, true)) return;
  tasks_.spawn([this](const Context& ctx) {
    if (hub_.clock().sleep(ctx, kSaveDelay)) savePings();
  });
}

// The flag is cleared before the text is made, so a change made while the file is written
// schedules another save. The text is made straight from the table: the table's tree would be
// four times the text, on whichever thread the save runs. A failed write is silent: the next
// change tries again.
void Pings::savePings() {
  std::lock_guard write(writeMu_);
  pingSave_.store(false);
  auto text = [&] {
    std::lock_guard l(mu_);
    return EncodeTable(table_);
  }();
  if (!text) return;
  auto slash = tablePath_.rfind('/');
  if (slash != std::string::npos) (void)appdir::EnsureDir(tablePath_.substr(0, slash));
  (void)appdir::WriteAtomic(tablePath_, *text);
}

std::vector<indexed> Pings::serversOf(const std::string& url) const {
  auto subs = store_.Records();
  if (url.empty()) return keys_.index(subs);
  std::erase_if(subs, [&](const store::Store::Record& sub) { return sub->URL != url; });
  return keys_.indexSome(subs);
}

void Pings::PingAll(const std::string& url) {
  startPing(serversOf(url), false);
}

bool Pings::PingQuiet(const std::string& url) {
  return startPing(serversOf(url), true);
}

// Only the keys are compared: no entry is made for the servers of other subscriptions.
bool Pings::PingSelectedQuiet() {
  const auto subs = store_.Records();
  const std::string selected = hub_.Settings().SelectedKey;
  const store::Store::Record* chosen = nullptr;
  for (const auto& sub : subs) {
    if (sub->Servers.empty()) continue;
    if (!chosen) chosen = &sub;
    const auto keys = keys_.keys(sub);
    if (std::find(keys->begin(), keys->end(), selected) != keys->end()) {
      chosen = &sub;
      break;
    }
  }
  if (!chosen) return false;
  return startPing(keys_.indexSome({*chosen}), true);
}

bool Pings::startPing(std::vector<indexed> list, bool quiet) {
  if (quiet && list.empty()) return false;
  std::lock_guard l(sweepMu_);
  if (sweep_) {
    if (quiet) return false;
    sweep_->ctx.cancel();
  }
  // Its own context, so only CancelPing, a replacing sweep or the shutdown ends it.
  auto sweep = std::make_shared<Sweep>(Sweep{tasks_.context().withCancel(), quiet});
  sweep_ = sweep;
  if (!quiet) {
    clearPendingPings();
    markPending(list);
    hub_.emit("pinging", true);
  }
  tasks_.spawn([this, sweep, list = std::move(list)](const Context&) { runSweep(sweep, list); });
  return true;
}

void Pings::runSweep(const std::shared_ptr<Sweep>& sweep, const std::vector<indexed>& list) {
  const bool exit = hub_.Settings().ResolveExitOnPing;
  sweepExit(sweep->ctx, list, kSweepSamples, exit, [&](const candidate& c) {
    std::lock_guard l(sweepMu_);
    // A cancelled or replaced sweep keeps its results to itself.
    if (sweep_ == sweep) setPing(c.it.key, c.res);
  });
  {
    std::lock_guard l(sweepMu_);
    if (sweep_ == sweep) {
      sweep_.reset();
      if (!sweep->quiet) hub_.emit("pinging", false);
    }
  }
  sweep->ctx.cancel();
}

void Pings::CancelPing() {
  std::lock_guard l(sweepMu_);
  bool quiet = false;
  if (sweep_) {
    sweep_->ctx.cancel();
    quiet = sweep_->quiet;
    sweep_.reset();
  }
  if (quiet) return;
  clearPendingPings();
  sendTable();
  hub_.emit("pinging", false);
}

}  // namespace tw::engine
