/*
 * Builds two loopback fixtures for the speed test. The site registers its routes in the server's
 * setup callback, and each handler first passes the request to seen(), which records it under the
 * mutex that hits() and lastHeader() also take, because handlers run on the server's threads. The
 * relay writes a configuration, starts the core on it and waits for its port, leaving the reason
 * in error_ when a step fails.
 */
#include "support/speedsite.h"

#include <chrono>
#include <thread>

namespace tw::testsupport {

namespace {

using namespace std::chrono_literals;
constexpr size_t kChunk = 64 * 1024;

}  // namespace

SpeedSite::SpeedSite(double bytesPerSecond)
    : rate_(bytesPerSecond), http_([this](httplib::Server& s) {
        s.Get("/file", [this](const httplib::Request& q, httplib::Response& r) {
          seen(q);
          const auto start = std::chrono::steady_clock::now();
          // The captured start and sent belong to one response, so parallel downloads are paced
          // apart. At 131072 bytes per second the first chunk is due at once, the second after
          // 65536 / 131072 = 0.5 s, the third after 1 s.
          r.set_chunked_content_provider(
              "application/octet-stream",
              [this, start, sent = int64_t{0}, chunk = std::string(kChunk, 'x')](
                  size_t, httplib::DataSink& sink) mutable {
                // The pacing of a slow link: the server's own wait, not a test's.
                auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(double(sent) / rate_));
                std::this_thread::sleep_until(due);
                // A failed write means the client has gone; returning false ends the otherwise
                // endless body.
                if (!sink.write(chunk.data(), chunk.size())) return false;
                sent += int64_t(chunk.size());
                return true;
              });
        });
        s.Get("/missing", [this](const httplib::Request& q, httplib::Response& r) {
          seen(q);
          r.status = 404;
        });
        s.Post("/__up", [this](const httplib::Request& q, httplib::Response& r,
                               const httplib::ContentReader& read) {
          seen(q);
          read([this](const char*, size_t n) {
            // Atomic, so uploads on several connections add up without the mutex.
            uploaded_ += int64_t(n);
            return true;
          });
          r.status = 200;
        });
      }) {}

void SpeedSite::seen(const httplib::Request& q) {
  std::lock_guard l(mu_);
  paths_.push_back(q.path);
  last_ = q.headers;
}

int SpeedSite::hits(const std::string& path) const {
  std::lock_guard l(mu_);
  int n = 0;
  for (const auto& p : paths_) n += p == path;
  return n;
}

std::string SpeedSite::lastHeader(const std::string& name) const {
  std::lock_guard l(mu_);
  auto it = last_.find(name);
  return it == last_.end() ? std::string() : it->second;
}

SocksCore::SocksCore() {
  port_ = FreeLoopbackPort();
  dir_.write("config.json",
             R"({"inbounds":[{"tag":"socks-in","protocol":"socks","listen":"127.0.0.1","port":)" +
                 std::to_string(port_) +
                 R"(}],"outbounds":[{"tag":"direct","protocol":"freedom"}]})");
  if (auto st = proc_.Start(dir_.file("config.json")); !st.ok()) {
    error_ = st.error().text();
    return;
  }
  if (!proc_.AwaitReady(Context::background(), port_, 10s)) error_ = proc_.FailureReason();
}

}  // namespace tw::testsupport
