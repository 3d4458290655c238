// A loopback report collector: answers each request with the next status of its script (the last
// one repeats; 200 without a script), or with what its responder makes of the request, and keeps
// what came in, gzip bodies unpacked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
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
    std::string body;    // unpacked when the request said gzip
    std::string target;  // the path with its query, as sent
    std::string header(const std::string& name) const;
  };
  struct Reply {
    int status = 200;
    std::string body;
    httplib::Headers headers;
  };
  using Responder = std::function<Reply(const Received&)>;

  explicit Collector(std::vector<int> statuses = {});
  // Every answer comes from the responder, called outside the collector's lock.
  explicit Collector(Responder responder);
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
  Collector(std::vector<int> statuses, Responder responder);
  Reply answer(const httplib::Request& q);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<int> script_;
  size_t next_ = 0;
  Responder responder_;
  std::vector<Received> received_;
  HttpStandIn http_;  // last: stopped before the fields its handlers use go
};

}  // namespace tw::testsupport
