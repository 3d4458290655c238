// A loopback subscription panel that asks for health reports. Its subscription answer carries
// the "tarnwick-health-report" header with the interval it asks for; a monitor request
// ("X-Tarnwick-Monitor: 1") gets the JSON or the share-link list of servers it wants tested,
// by the request's "format"; a request with the "X-Tarnwick-Health" header is a report, which
// it keeps unpacked. Each of the three kinds answers with the next status of its own script (the
// last one repeats; 200 without a script).
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "support/collector.h"

namespace tw::testsupport {

class HealthPanel {
 public:
  using Received = Collector::Received;

  HealthPanel();

  // The subscription address: the panel answers every path.
  std::string url(std::string_view path = "/sub/abc") const { return collector_.url(path); }
  int port() const { return collector_.port(); }

  // What the subscription answer asks for (0: no header) and its body.
  void askEvery(int64_t seconds, std::string body);
  void lists(std::string json, std::string plain);
  void monitorStatuses(std::vector<int> json, std::vector<int> plain);
  // The delivery answers, with a Retry-After header when it is not empty.
  void deliveryStatuses(std::vector<int> statuses, std::string retryAfter = "");

  std::vector<Received> subscriptionRequests() const { return of(Kind::Subscription); }
  std::vector<Received> monitorRequests() const { return of(Kind::Monitor); }
  std::vector<Received> deliveries() const { return of(Kind::Delivery); }
  // The JSON document of each report that came in, unpacked; empty for one that was not packed
  // as it should be.
  std::vector<std::string> reports() const;

 private:
  enum class Kind { Subscription, Monitor, Delivery };
  struct Script {
    std::vector<int> statuses;
    size_t next = 0;
    int status();
  };
  static Kind kindOf(const Received& r);
  Collector::Reply reply(const Received& r);
  std::vector<Received> of(Kind k) const;

  mutable std::mutex mu_;
  int64_t every_ = 0;
  std::string subBody_, json_, plain_, retryAfter_;
  Script jsonScript_, plainScript_, deliveryScript_;
  Collector collector_;  // last: stopped before the fields its responder uses go
};

}  // namespace tw::testsupport
