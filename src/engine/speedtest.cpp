/*
 * Measures the connection's speed on a background task and reports each step as an event. Run
 * gives the test a number and a cancellable context under one lock; test then runs the two phases
 * and passes its events through send, which drops those of an outdated number. Cancelling leaves
 * the number alone, so a cancelled test can still report "idle".
 */
#include "engine/speedtest.h"

#include <charconv>
#include <cmath>
#include <utility>

#include "engine/hub.h"

namespace tw::engine {

namespace {

using namespace std::chrono_literals;

constexpr auto kTestLimit = 60s;
constexpr const char* kNotConnected = "Сначала подключитесь к VPN";
constexpr const char* kNotMeasured = "Не удалось измерить скорость через этот сервер";

SpeedTest status(std::string s) {
  SpeedTest t;
  t.Status = std::move(s);
  return t;
}

// The shortest text that reads back as the same number, without an exponent.
ojson::Value number(double v) {
  // JSON has no form for infinity or NaN, which to_chars would write as words.
  if (!std::isfinite(v)) v = 0;
  // Fixed notation can be long: the largest double takes 309 digits, and the smallest needs over
  // 320 characters.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return ojson::Value(int64_t{0});
  return ojson::Number{std::string(buf, end)};
}

}  // namespace

ojson::Value ToJson(const SpeedTest& t) {
  ojson::Ordered o{{"status", t.Status},
                   {"down", number(t.Down)},
                   {"up", number(t.Up)},
                   {"progress", number(t.Progress)},
                   {"error", t.Error}};
  return o;
}

SpeedPhases SpeedPhases::Probes(const probe::Endpoints& ep, TimeSource& clock) {
  SpeedPhases p;
  p.download = [&ep, &clock](const Context& ctx, int port, const probe::SpeedProgress& progress) {
    return probe::SpeedDownload(ctx, port, progress, ep, &clock);
  };
  p.upload = [&ep, &clock](const Context& ctx, int port, const probe::SpeedProgress& progress) {
    return probe::SpeedUpload(ctx, port, progress, ep, &clock);
  };
  return p;
}

SpeedTester::SpeedTester(Hub& hub, SpeedPhases phases) : hub_(hub), phases_(std::move(phases)) {}

void SpeedTester::shutdown() {
  // Cancel comes first; otherwise the wait could last as long as a running test.
  tasks_.cancel();
  tasks_.wait();
}

void SpeedTester::Run() {
  const Snapshot snap = hub_.Snapshot();
  if (snap.Conn != Conn::Connected) {
    SpeedTest failed = status("failed");
    failed.Error = kNotConnected;
    // Sent without taking a number, so a test still running is neither cancelled nor silenced.
    hub_.emit("speedtest", ToJson(failed));
    return;
  }
  // Derived from the group's context, so shutdown ends the test too.
  Context ctx = tasks_.context().withCancel();
  uint64_t number = 0;
  {
    std::lock_guard l(mu_);
    if (running_) running_->cancel();
    running_ = ctx;
    number = ++current_;
  }
  const int port = static_cast<int>(snap.SocksPort);
  tasks_.spawn([this, ctx, number, port](const Context&) { test(ctx, number, port); });
}

void SpeedTester::Cancel() {
  std::lock_guard l(mu_);
  if (running_) running_->cancel();
  running_.reset();
}

void SpeedTester::send(uint64_t number, const SpeedTest& t) {
  std::lock_guard order(sendMu_);
  {
    std::lock_guard l(mu_);
    // mu_ is released before the event goes out, so Run and Cancel need not wait for the emit.
    if (number != current_) return;
  }
  hub_.emit("speedtest", ToJson(t));
}

void SpeedTester::test(const Context& ctx, uint64_t number, int port) {
  // The limit runs on the engine's clock; stopped when the test ends.
  Timer limit(hub_.clock(), tasks_, kTestLimit, [ctx](const Context&) { ctx.cancel(); });
  SpeedTest t = status("download");
  send(number, t);
  auto down = phases_.download(ctx, port, [&](double rate, double share) {
    t.Down = rate;
    t.Progress = share;
    send(number, t);
  });
  // Checked before the result: a cancel or the time limit ends as "idle", even when the download
  // returned a rate.
  if (ctx.done()) {
    send(number, status("idle"));
    return;
  }
  if (!down.ok()) {
    hub_.log().Add("Замер скорости: " + down.error().text());
    SpeedTest failed = status("failed");
    failed.Error = kNotMeasured;
    send(number, failed);
    return;
  }
  t = status("upload");
  t.Down = *down;
  send(number, t);
  auto up = phases_.upload(ctx, port, [&](double rate, double share) {
    t.Up = rate;
    t.Progress = share;
    send(number, t);
  });
  // Unlike after the download, an upload that succeeded counts even if the context ended
  // meanwhile.
  if (!up.ok() && ctx.done()) {
    send(number, status("idle"));
    return;
  }
  hub_.log().Add("Замер скорости завершён");
  SpeedTest done = status("done");
  done.Down = *down;
  // A failed upload keeps the download's figure: 5000000 down and an upload error give "done" with
  // Down 5000000 and Up 0.
  done.Up = up.ok() ? *up : 0;
  done.Progress = 1;
  send(number, done);
}

}  // namespace tw::engine
