#include "engine/hub.h"

#include <optional>
#include <string>
#include <utility>

namespace tw::engine {

Hub::Hub(store::Store& store, EventSink emit, Log& log, TimeSource& clock)
    : store_(store), emit_(std::move(emit)), log_(log), clock_(clock) {
  apply(snap_, edits::Created{store_.Settings().Mode});
}

engine::Snapshot Hub::Snapshot() const {
  std::lock_guard lock(mu_);
  return snap_;
}

uint64_t Hub::generation() const {
  std::lock_guard lock(mu_);
  return gen_;
}

bool Hub::update(uint64_t gen, const StateEdit& edit) {
  return updateWith(gen, [&](engine::Snapshot& s) { apply(s, edit); });
}

bool Hub::updateWith(uint64_t gen, const std::function<void(engine::Snapshot&)>& edit) {
  engine::Snapshot copy;
  {
    std::lock_guard lock(mu_);
    if (gen != 0 && gen != gen_) return false;
    edit(snap_);
    copy = snap_;
  }
  emit("state", ToJson(copy));
  return true;
}

void Hub::stage(uint64_t gen, std::string_view text) {
  std::string t(text);
  if (update(gen, edits::Stage{t})) log_.Add("· " + t);
}

// The old task's context is cancelled after the lock is released: its cancel callbacks run on
// this thread and must not run under the state lock.
std::pair<Context, uint64_t> Hub::begin() {
  std::optional<Context> old;
  std::pair<Context, uint64_t> next{Context::background().withCancel(), 0};
  {
    std::lock_guard lock(mu_);
    old = std::exchange(task_, next.first);
    next.second = ++gen_;
  }
  if (old) old->cancel();
  return next;
}

void Hub::end() {
  std::optional<Context> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(task_, std::nullopt);
    ++gen_;
  }
  if (old) old->cancel();
}

store::Settings Hub::Settings() const {
  return store_.Settings();
}

store::Settings Hub::UpdateSettings(const std::function<void(store::Settings&)>& edit) {
  store::Settings next = store_.UpdateSettings(edit);
  update(0, edits::SettingsMirror{next.Mode});
  emit("settings", store::ToJson(next));
  return next;
}

store::Settings Hub::StoreSettings(const std::function<void(store::Settings&)>& edit) {
  return store_.UpdateSettings(edit);
}

void Hub::emit(std::string_view name, const ojson::Value& payload) {
  if (emit_) emit_(name, payload);
}

}  // namespace tw::engine
