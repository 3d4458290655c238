// A loopback report collector: answers each request with the next status of its script (the last
// one repeats; 200 without a script) and keeps what came in, gzip bodies unpacked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/support.h"

namespace tw::testsupport {

class Collector {
 public:
  struct Received {
    std::string method;
    std::string path;
    httplib::Headers headers;
    std::string body;  // unpacked when the request said gzip
    std::string header(const std::string& name) const;
  };

  explicit Collector(std::vector<int> statuses = {});
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // The statuses of the next requests; the last one repeats.
  void script(std::vector<int> statuses);
  std::string url(std::string_view path) const { return http_.url(path); }
  int port() const { return http_.port(); }
  std::vector<Received> received() const;
  // Waits until at least n requests came in; false when they did not in time.
  bool waitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  int answer(const httplib::Request& q);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<int> script_;
  size_t next_ = 0;
  std::vector<Received> received_;
  HttpStandIn http_;  // last: stopped before the fields its handlers use go
};

}  // namespace tw::testsupport
