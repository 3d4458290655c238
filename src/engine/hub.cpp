/*
 * Keeps the engine's state under one lock and passes each change to the sink in the order it was
 * made. A change is queued while the lock that ordered it is still held, and its ticket goes to
 * deliver() after release, where one thread at a time empties the queue. Connection tasks are told
 * apart by a generation that begin() and end() raise, so a late edit from an old task is refused.
 */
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
  uint64_t ticket = 0;
  {
    std::lock_guard lock(mu_);
    // begin() counts from 1, so 0 never names a task. After a second begin() an edit carrying 1
    // stops here.
    if (gen != 0 && gen != gen_) return false;
    edit(snap_);
    ticket = post(snap_);
  }
  deliver(ticket);
  return true;
}

uint64_t Hub::post(Outgoing value) {
  std::lock_guard lock(outMu_);
  outbox_.push_back(std::move(value));
  return ++posted_;
}

void Hub::deliver(uint64_t ticket) {
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock lock(outMu_);
  // From inside the sink: the loop below on this very thread sends it next.
  if (sender_ == me) return;
  outSent_.wait(lock, [&] { return sent_ >= ticket || !sender_; });
  if (sent_ >= ticket) return;
  sender_ = me;
  while (!outbox_.empty()) {
    Outgoing next = std::move(outbox_.front());
    outbox_.pop_front();
    lock.unlock();
    try {
      // Runs without outMu_, so the sink may itself change the state: the new value is queued and
      // this loop sends it next.
      send(next);
    } catch (...) {
      // The rest still leave, sent by the next caller or by those waiting here.
      lock.lock();
      // A value whose sending failed still counts as sent, or those waiting for its ticket could
      // wait forever.
      ++sent_;
      sender_.reset();
      outSent_.notify_all();
      throw;
    }
    lock.lock();
    ++sent_;
    outSent_.notify_all();
  }
  sender_.reset();
  outSent_.notify_all();
}

void Hub::send(const Outgoing& value) {
  if (const auto* state = std::get_if<engine::Snapshot>(&value)) {
    emit("state", ToJson(*state));
  } else {
    emit("settings", store::ToJson(std::get<store::Settings>(value)));
  }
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
  store::Settings next;
  uint64_t ticket = 0;
  {
    // Held from storing to posting, so two edits cannot be stored in one order and queued in the
    // other.
    std::lock_guard order(settingsMu_);
    next = store_.UpdateSettings(edit);
    std::lock_guard lock(mu_);
    apply(snap_, edits::SettingsMirror{next.Mode});
    post(snap_);
    // The later ticket is enough: the state queued before it leaves first.
    ticket = post(next);
  }
  deliver(ticket);
  return next;
}

store::Settings Hub::StoreSettings(const std::function<void(store::Settings&)>& edit) {
  return store_.UpdateSettings(edit);
}

void Hub::emit(std::string_view name, const ojson::Value& payload) {
  if (emit_) emit_(name, payload);
}

}  // namespace tw::engine
