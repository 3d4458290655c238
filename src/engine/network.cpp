/*
 * Keeps the last detected network mode and renews it on background tasks. refresh records a new
 * detection's channel in running_, detect stores the result and closes that channel, and fresh
 * waits on it before reading the mode. mu_ guards the shared fields, while cancelling, closing and
 * emitting happen outside it.
 */
#include "engine/network.h"

#include <chrono>
#include <utility>

#include "engine/hub.h"
#include "netmode/netmode.h"

namespace tw::engine {

namespace {

using namespace std::chrono_literals;

constexpr Clock::duration kModeLife = 15min;
constexpr Clock::duration kUnknownLife = 90s;
constexpr int kMostWaits = 3;

}  // namespace

NetMode::NetMode(Hub& hub, const probe::Endpoints& endpoints) : hub_(hub), endpoints_(endpoints) {}

void NetMode::shutdown() {
  // Cancel comes first, or the wait would last until running detections ended by themselves.
  tasks_.cancel();
  tasks_.wait();
}

std::string NetMode::mode() const {
  std::lock_guard lock(mu_);
  return mode_;
}

void NetMode::refresh(bool force) {
  std::optional<Context> replaced;
  Context ctx = tasks_.context().withCancel();
  Done done = std::make_shared<Channel<bool>>(1);
  {
    std::lock_guard lock(mu_);
    Clock::duration life = mode_ == netmode::kUnknown ? kUnknownLife : kModeLife;
    // By age alone, an "unknown" stored 100 s ago is detected again, while a "normal" one serves
    // until 900 s.
    if (!force && !mode_.empty() && hub_.clock().now() - at_ < life) return;
    if (!force && running_) return;  // the running one serves
    replaced = std::exchange(latest_, ctx);
    running_ = done;
  }
  // Outside the lock: cancel callbacks run on this thread.
  if (replaced) replaced->cancel();
  tasks_.spawn([this, ctx, done](const Context&) { detect(ctx, done); });
}

void NetMode::detect(const Context& ctx, const Done& done) {
  std::string result = netmode::Detect(ctx, hub_.clock(), endpoints_);
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    // A forced refresh may have put its own channel here already; clearing that would let fresh
    // return without waiting for the newer detection.
    if (running_ == done) running_.reset();
    if (!ctx.cancelled()) {
      changed = result != mode_;
      mode_ = result;
      at_ = hub_.clock().now();
    }
  }
  // Closed only after the result is stored, so a woken waiter reads the new mode.
  done->close();
  if (changed) {
    hub_.log().Add("Режим сети: " + result);
    hub_.emit("netmode", ojson::Value(result));
  }
  ctx.cancel();
}

std::string NetMode::fresh(const Context& ctx) {
  refresh(false);
  for (int i = 0; i < kMostWaits; ++i) {
    Done running;
    {
      std::lock_guard lock(mu_);
      running = running_;
    }
    if (!running) break;
    (void)running->receive(ctx);
    if (ctx.done()) break;
  }
  return mode();
}

std::string NetMode::directIP(const Context& ctx) const {
  return netmode::DirectIP(ctx, endpoints_);
}

}  // namespace tw::engine
