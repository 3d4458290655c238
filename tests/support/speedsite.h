// Stand-ins for the speed test: a loopback site that serves endless downloads at a fixed rate per
// connection and takes endless uploads, and the test core relaying SOCKS5 to loopback.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "core/process.h"
#include "support/support.h"

namespace tw::testsupport {

class SpeedSite {
 public:
  // "/file": endless bytes at bytesPerSecond per connection, paced against the clock so that a
  // late start catches up; "/missing": 404; "/__up": reads POST bodies to their end.
  explicit SpeedSite(double bytesPerSecond);
  SpeedSite(const SpeedSite&) = delete;
  SpeedSite& operator=(const SpeedSite&) = delete;

  std::string url(std::string_view path) const { return http_.url(path); }
  // Requests by path, and the bytes that came in as upload bodies.
  int hits(const std::string& path) const;
  int64_t uploaded() const { return uploaded_; }
  // Headers of the last request: "User-Agent", "Accept-Encoding", "Content-Type".
  std::string lastHeader(const std::string& name) const;

 private:
  void seen(const httplib::Request& q);

  const double rate_;
  mutable std::mutex mu_;
  std::vector<std::string> paths_;
  httplib::Headers last_;
  std::atomic<int64_t> uploaded_{0};
  HttpStandIn http_;  // last: stopped before what its handlers use goes
};

// The test core with one SOCKS5 inbound on loopback and a direct outbound, running until the
// object goes.
class SocksCore {
 public:
  SocksCore();
  // Why it did not start; empty when it runs.
  const std::string& error() const { return error_; }
  int port() const { return port_; }

 private:
  TempDir dir_;
  core::MemoryBundle bundle_ = TestCoreBundle();
  core::Files files_{dir_.file("core"), bundle_};
  core::Process proc_{files_};
  int port_ = 0;
  std::string error_;
};

}  // namespace tw::testsupport
