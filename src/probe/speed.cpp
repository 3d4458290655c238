/*
 * Measures download and upload speed by running parallel transfers and counting the bytes they
 * move. The transfers add to one atomic counter from their own threads, while the caller's thread
 * wakes on a fixed tick, reads the counter and reports progress. Both directions differ only in
 * the transfer they hand to measure, which owns the timing and the final rate. A download first
 * needs a source that answers, so pickDownloadURL runs before the clock starts.
 */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <utility>

#include "probe/probe.h"
#include "probe/probe_internal.h"
#include "probe/texts.h"
#include "util/tasks.h"

namespace tw::probe {

namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

constexpr int kTransfers = 4;
constexpr auto kTick = 200ms;
constexpr auto kMark = 2s;
constexpr auto kEnd = 8s;
// Floor for the divisor of the running rate, which keeps the first reports from jumping. 1,000,000
// bytes after 200 ms show as 2,000,000 per second, not 5,000,000.
constexpr auto kMinDivisor = 500ms;
constexpr auto kHeadLimit = 10s;

// 10 s for connecting, the handshake and the answer's head; the transfer itself runs until the
// measurement's context ends it.
std::unique_ptr<http::Client> speedClient(int port, const Endpoints& ep) {
  return OneShotClient(port, kHeadLimit, ep);
}

// Shared by the trial request and the measured ones, so a source is picked with the same headers
// it is later downloaded with.
http::Request downloadRequest(const std::string& url) {
  http::Request req;
  req.url = url;
  req.headers = {{"User-Agent", kBrowserAgent}, {"Accept-Encoding", "identity"}};
  req.wholeTimeout = false;
  // The measurement's time bounds these bodies, not their size.
  req.bodyLimit = static_cast<size_t>(-1);
  return req;
}

bool success(int status) {
  return status >= 200 && status <= 299;
}

double seconds(Clock::duration d) {
  return std::chrono::duration_cast<Seconds>(d).count();
}

}  // namespace

Result<double> measure(const Context& ctx, const SpeedProgress& progress,
                       const SpeedTransfer& transfer, TimeSource& clock) {
  std::atomic<int64_t> bytes{0};
  // Counts down as transfers end. fetch_sub returns the value before the subtraction, so the one
  // that sees 1 is the last, and it cancels the loop so that the measurement need not wait for 8
  // s.
  std::atomic<int> running{kTransfers};
  // Ends with the caller's context, or when every transfer is over.
  const Context loop = ctx.withCancel();
  const AddBytes add = [&bytes](int64_t n) { bytes.fetch_add(n, std::memory_order_relaxed); };
  // The transfers are joined before this scope ends, so none touches the counter afterwards.
  TaskGroup transfers(ctx);
  // The tasks hold this function's locals by reference, so these must be declared before the group
  // and outlive it.
  for (int i = 0; i < kTransfers; ++i)
    transfers.spawn([&](const Context& c) {
      transfer(c, add);
      if (running.fetch_sub(1) == 1) loop.cancel();
    });

  const Clock::time_point start = clock.now();
  std::optional<std::pair<Clock::time_point, int64_t>> mark;
  // Each wake-up is set from the start, not from the previous tick, so a slow progress callback
  // does not push the later ones back. On time, tick 10 falls on 2 s and tick 40 on 8 s.
  for (int n = 1; clock.sleepUntil(loop, start + n * kTick); ++n) {
    const Clock::time_point now = clock.now();
    const Clock::duration elapsed = now - start;
    const int64_t b = bytes.load();
    // Set once, at the first tick at or after 2 s, with the time actually read, so a late tick
    // still pairs the bytes with the right moment.
    if (!mark && elapsed >= kMark) mark = {now, b};
    if (progress)
      progress(static_cast<double>(b) / seconds(std::max<Clock::duration>(elapsed, kMinDivisor)),
               std::min(1.0, seconds(elapsed) / seconds(kEnd)));
    // Tested after the report, so a full run ends with a fraction of 1.
    if (elapsed >= kEnd) break;
  }
  // The end time and the total are read before waiting, so the time the transfers take to wind
  // down does not lower the rate.
  transfers.cancel();
  const Clock::time_point end = clock.now();
  const int64_t total = bytes.load();
  transfers.wait();

  if (total < 1) return Error(texts::kNoSpeedData);
  // With 5,000,000 bytes at 2 s and 35,000,000 at 8 s, the result is 30,000,000 over 6 s, or
  // 5,000,000 per second. If nothing arrived after the mark, the average over the whole run is
  // used instead.
  if (mark && mark->second < total && end > mark->first)
    return static_cast<double>(total - mark->second) / seconds(end - mark->first);
  // A clock that has not moved would mean dividing by zero, so the total stands in for the rate.
  if (end <= start) return static_cast<double>(total);
  return static_cast<double>(total) / seconds(end - start);
}

std::string pickDownloadURL(const Context& ctx, int port, const Endpoints& ep) {
  auto client = speedClient(port, ep);
  for (const auto& source : ep.speedSources) {
    http::Request req = downloadRequest(source);
    req.onHead = [](const http::Response&) { return false; };  // the head is the answer
    // Each source gets its own 10 s, so a silent one delays the next but does not use up its time.
    auto resp = client->send(ctx.withTimeout(kHeadLimit), req);
    if (resp.ok() && success(resp->status)) return source;
    if (ctx.done()) break;
  }
  return {};
}

Result<double> SpeedDownload(const Context& ctx, int port, const SpeedProgress& progress,
                             const Endpoints& ep, TimeSource* clock) {
  const std::string url = pickDownloadURL(ctx, port, ep);
  if (url.empty()) return Error(texts::kNoSpeedSource);
  auto client = speedClient(port, ep);
  // The result of send is dropped because the counter is the only outcome. If all four transfers
  // are refused, measure ends early and reports that no data came.
  SpeedTransfer download = [&](const Context& c, const AddBytes& add) {
    http::Request req = downloadRequest(url);
    req.partialBody = true;
    req.onHead = [](const http::Response& r) { return success(r.status); };
    req.onBody = [&add](std::string_view piece) {
      add(static_cast<int64_t>(piece.size()));
      return true;
    };
    (void)client->send(c, req);
  };
  RealClock real;
  return measure(ctx, progress, download, clock ? *clock : real);
}

Result<double> SpeedUpload(const Context& ctx, int port, const SpeedProgress& progress,
                           const Endpoints& ep, TimeSource* clock) {
  auto client = speedClient(port, ep);
  SpeedTransfer upload = [&](const Context& c, const AddBytes& add) {
    http::Request req;
    req.method = "POST";
    req.url = ep.speedUpload;
    req.headers = {{"User-Agent", kBrowserAgent}, {"Content-Type", "application/octet-stream"}};
    req.wholeTimeout = false;
    // Zero bytes without end; the end of the measurement ends the body.
    req.bodySource = [&c, &add](char* buffer, size_t size) -> size_t {
      if (c.done()) return 0;
      std::memset(buffer, 0, size);
      add(static_cast<int64_t>(size));
      return size;
    };
    req.onHead = [](const http::Response&) { return false; };
    (void)client->send(c, req);
  };
  RealClock real;
  return measure(ctx, progress, upload, clock ? *clock : real);
}

}  // namespace tw::probe
